// Fixed texts of the WebDAV-style methods: answer fields and the PROPFIND document, whose links
// are written between the pieces (percent-encoded, so that they need no XML escaping).
#pragma once

namespace tavrin {
namespace dav_text {

// OPTIONS: what the server takes, and the WebDAV class it follows (RFC 4918 10.1).
constexpr char allow[] = "GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND, MKCOL";
constexpr char dav_class[] = "1";

constexpr char propfind_type[] = "text/xml; charset=utf-8";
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
