// The built-in table of MIME types by file extension, and its public lookup.
#include "handlers.h"

#include "../text/text.h"

#include <string.h>

namespace tavrin {

namespace {

struct mime_row {
    char extension[12]; // with its leading dot; held in the row, so that a lookup reads one array
    size_t ext_len;
    const char *mime_type;
};

// Looked up in this order; no extension holds a second dot, so at most one row matches.
const mime_row builtin_mime_types[] = {
    {".doc", 4, "application/msword"},
    {".eps", 4, "application/postscript"},
    {".exe", 4, "application/octet-stream"},
    {".js", 3, "application/javascript"},
    {".json", 5, "application/json"},
    {".pdf", 4, "application/pdf"},
    {".ps", 3, "application/postscript"},
    {".rtf", 4, "application/rtf"},
    {".xhtml", 6, "application/xhtml+xml"},
    {".xsl", 4, "application/xml"},
    {".xslt", 5, "application/xml"},
    {".mp3", 4, "audio/mpeg"},
    {".oga", 4, "audio/ogg"},
    {".ogg", 4, "audio/ogg"},
    {".gif", 4, "image/gif"},
    {".ief", 4, "image/ief"},
    {".jpeg", 5, "image/jpeg"},
    {".jpg", 4, "image/jpeg"},
    {".jpm", 4, "image/jpm"},
    {".jpx", 4, "image/jpx"},
    {".png", 4, "image/png"},
    {".svg", 4, "image/svg+xml"},
    {".tif", 4, "image/tiff"},
    {".tiff", 5, "image/tiff"},
    {".wrl", 4, "model/vrml"},
    {".css", 4, "text/css"},
    {".csv", 4, "text/csv"},
    {".htm", 4, "text/html"},
    {".html", 5, "text/html"},
    {".sgm", 4, "text/sgml"},
    {".shtm", 5, "text/html"},
    {".shtml", 6, "text/html"},
    {".txt", 4, "text/plain"},
    {".xml", 4, "text/xml"},
    {".mov", 4, "video/quicktime"},
    {".mp4", 4, "video/mp4"},
    {".mpeg", 5, "video/mpeg"},
    {".mpg", 4, "video/mpeg"},
    {".ogv", 4, "video/ogg"},
    {".qt", 3, "video/quicktime"},
    {".arj", 4, "application/x-arj-compressed"},
    {".gz", 3, "application/x-gunzip"},
    {".rar", 4, "application/x-arj-compressed"},
    {".swf", 4, "application/x-shockwave-flash"},
    {".tar", 4, "application/x-tar"},
    {".tgz", 4, "application/x-tar-gz"},
    {".torrent", 8, "application/x-bittorrent"},
    {".ppt", 4, "application/x-mspowerpoint"},
    {".xls", 4, "application/x-msexcel"},
    {".zip", 4, "application/x-zip-compressed"},
    {".aac", 4, "audio/aac"},
    {".aif", 4, "audio/x-aif"},
    {".m3u", 4, "audio/x-mpegurl"},
    {".mid", 4, "audio/x-midi"},
    {".ra", 3, "audio/x-pn-realaudio"},
    {".ram", 4, "audio/x-pn-realaudio"},
    {".wav", 4, "audio/x-wav"},
    {".bmp", 4, "image/bmp"},
    {".ico", 4, "image/x-icon"},
    {".pct", 4, "image/x-pct"},
    {".pict", 5, "image/pict"},
    {".rgb", 4, "image/x-rgb"},
    {".webm", 5, "video/webm"},
    {".asf", 4, "video/x-ms-asf"},
    {".avi", 4, "video/x-msvideo"},
    {".m4v", 4, "video/x-m4v"},
};

} // namespace

extern "C" const char *hs_get_builtin_mime_type(const char *path) {
    if (path == nullptr)
        return "text/plain";
    // No extension holds a second dot: a row can only match the text from the last dot on.
    // The extension must be shorter than the name: a bare ".txt" has no extension.
    const char *dot = strrchr(path, '.');
    if (dot == nullptr || dot == path)
        return "text/plain";
    // Lower-cased once, then compared byte for byte: no row is longer than this.
    char ext[16];
    size_t ext_len = 0;
    for (; dot[ext_len] != '\0'; ext_len++) {
        if (ext_len == sizeof(ext))
            return "text/plain";
        char c = dot[ext_len];
        ext[ext_len] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    for (const mime_row &row : builtin_mime_types) {
        if (row.ext_len == ext_len && row.extension[1] == ext[1] &&
            memcmp(ext, row.extension, ext_len) == 0)
            return row.mime_type;
    }
    return "text/plain";
}

} // namespace tavrin
