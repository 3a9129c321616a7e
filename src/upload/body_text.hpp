#pragma once
// Texts made from what the server sent: a reply body decoded by its charset,
// and the reason phrase of a status code.

#include <string>
#include <string_view>

namespace vantrel {

// The body as UTF-8. The charset is the one that the Content-Type value names,
// UTF-8 when it names none or an unknown one; a byte-order mark at the start
// selects UTF-8 or UTF-16 and is dropped. Bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// "404 Not Found"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_with_reason(long status);

}  // namespace vantrel
