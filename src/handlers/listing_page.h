// The HTML of a directory listing page, in the order it is written. The request URI and the
// entry names are written between these pieces: HTML-escaped as text, percent-encoded in links.
#pragma once

namespace tavrin {
namespace listing_page {

constexpr char content_type[] = "text/html; charset=utf-8";
// start, URI, title_end, URI, table_start (with the reverse of the present order, three times)
constexpr char start[] = "<html><head><title>Index of ";
constexpr char title_end[] =
    "</title><style>th {text-align: left;}</style></head><body><h1>Index of ";
constexpr char table_start[] =
    "</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n%c\">Name</a></th>"
    "<th><a href=\"?d%c\">Modified</a></th><th><a href=\"?s%c\">Size</a></th></tr>"
    "<tr><td colspan=\"3\"><hr></td></tr>";
// row_start, URI, ".." parent_link
constexpr char row_start[] = "<tr><td><a href=\"";
constexpr char parent_link[] = "..\">Parent directory</a></td><td>&nbsp;-</td>"
                               "<td>&nbsp;&nbsp;-</td></tr>\n";
// row_start, URI, encoded name, "/" for a directory, link_end, name, "/", date_start, the
// modification text, size_start, the size text, row_end
constexpr char link_end[] = "\">";
constexpr char date_start[] = "</a></td><td>&nbsp;";
constexpr char size_start[] = "</td><td>&nbsp;&nbsp;";
constexpr char row_end[] = "</td></tr>\n";
constexpr char end[] = "</table></body></html>";

constexpr char directory_size[] = "[DIRECTORY]";
constexpr char date_format[] = "%d-%b-%Y %H:%M";
constexpr char unknown_date[] = "01-Jan-1970 00:00";

} // namespace listing_page
} // namespace tavrin
