// Fixed texts of the WebDAV-style methods: answer heads and the PROPFIND document, whose links
// are written between the pieces (percent-encoded, so that they need no XML escaping).
#pragma once

namespace tavrin {
namespace dav_text {

// PUT's success answer: status, reason phrase, date, connection header.
constexpr char put_done[] =
    "HTTP/1.1 %d %s\r\nDate: %s\r\nContent-Length: 0\r\nConnection: %s\r\n\r\n";
constexpr char mkcol_done[] =
    "HTTP/1.1 %d Created\r\nDate: %s\r\nContent-Length: 0\r\nConnection: %s\r\n\r\n";
constexpr char options[] =
    "HTTP/1.1 200 OK\r\nDate: %s\r\nConnection: %s\r\n"
    "Allow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND, MKCOL\r\nDAV: 1\r\n\r\n";

constexpr char propfind_head[] = "HTTP/1.1 207 Multi-Status\r\nDate: %s\r\nConnection: %s\r\n"
                                 "Content-Type: text/xml; charset=utf-8\r\n\r\n";
constexpr char document_start[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n";
// response_start, link, response_rest (resource type, size, modification date)
constexpr char response_start[] = "<d:response><d:href>";
constexpr char response_rest[] =
    "</d:href><d:propstat><d:prop><d:resourcetype>%s</d:resourcetype>"
    "<d:getcontentlength>%lld</d:getcontentlength><d:getlastmodified>%s</d:getlastmodified>"
    "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
constexpr char collection[] = "<d:collection/>";
constexpr char document_end[] = "</d:multistatus>\n";

} // namespace dav_text
} // namespace tavrin
