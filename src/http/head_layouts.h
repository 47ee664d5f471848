// The order of the fields in each kind of answer head the library writes. The answers have
// always been written in these orders; a layout also says whether Date and Connection appear.
// The other standard fields appear when the record holds a value for them.
#pragma once

namespace tavrin {
namespace head_layouts {

enum field {
    END,            // end of a layout
    CROSS_ORIGIN,   // Access-Control-Allow-Origin
    LOCATION,       // Location
    DATE,           // Date (always, where the layout has it)
    LAST_MODIFIED,  // Last-Modified
    ETAG,           // Etag
    CONTENT_TYPE,   // Content-Type
    CONTENT_LENGTH, // Content-Length (never on 1xx, 204 and 304)
    CONNECTION,     // Connection: keep-alive or close (always, where the layout has it)
    FIELDS,         // the record's extra fields, in their order
    VARY,           // Vary
};

// By layout (response_head::layout), in the order of enum head_layout.
constexpr field kLayouts[][11] = {
    // LAYOUT_STANDARD: files, include pages, PUT and MKCOL, the 301 of a directory
    {CROSS_ORIGIN, LOCATION, DATE, LAST_MODIFIED, ETAG, CONTENT_TYPE, CONTENT_LENGTH, CONNECTION,
     FIELDS, VARY, END},
    // LAYOUT_ERROR: the plain answers of send_http_error
    {CONTENT_TYPE, CONTENT_LENGTH, FIELDS, DATE, CONNECTION, END},
    // LAYOUT_NOT_MODIFIED: 304
    {DATE, LAST_MODIFIED, ETAG, VARY, CONNECTION, END},
    // LAYOUT_RANGE_NOT_SATISFIABLE: 416
    {FIELDS, CONTENT_LENGTH, DATE, VARY, CONNECTION, END},
    // LAYOUT_CONNECTION_FIRST: the 401 challenge, OPTIONS, PROPFIND, directory listings
    {CROSS_ORIGIN, DATE, CONNECTION, CONTENT_TYPE, CONTENT_LENGTH, FIELDS, END},
    // LAYOUT_STATUS_ONLY: 100 Continue, 101, the 302 to a TLS port, a CGI program's head
    {LOCATION, FIELDS, END},
};

} // namespace head_layouts
} // namespace tavrin
