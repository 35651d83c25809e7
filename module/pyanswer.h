// The text of an answer as the host's HTTP stack gives it: the body decoded
// by its charset, an array sent as a JSON string unwrapped, the host's
// json.loads for what the native readers leave to it, and the reason line of
// an error answer.
#ifndef MSPCFIT_MODULE_PYANSWER_H
#define MSPCFIT_MODULE_PYANSWER_H

#include <string>
#include <string_view>

#include "mspcfit/cpython/pyutil.h"
#include "mspcfit/history/http_client.h"

namespace mspcfit::py {

// True when `charset` (lower case, as the client reports it) is UTF-8 or
// not declared: the body can be read as it came.
bool declares_utf8(const std::string& charset);

// The body of `answer` as the host's HTTP stack gives its text, as UTF-8:
// decoded with the declared charset (none: UTF-8), undecodable bytes
// replaced, a charset the host does not know read as UTF-8. With `unwrap`,
// an array sent as a JSON string is unwrapped (history::unwrap_answer).
// UTF-8 and latin-1 are decoded natively and touch no host object: that
// half is `native_text`, which says false when the host's codecs are needed
// (another charset, or UTF-8 that is not valid). `answer_text` runs host
// code: false with the host's error set.
bool native_text(const http::HttpResult& answer, bool unwrap, std::string& text);
bool answer_text(const http::HttpResult& answer, bool unwrap, std::string& text);

// json.loads(text) through the module's `json` global, `text` being UTF-8
// (lone surrogates that a host codec produced pass as themselves). A new
// reference, or NULL with the host's error set.
PyObject* json_loads(PyObject* module, std::string_view text);

// The first line of an error answer's text, without trailing blanks, cut at
// 200 bytes (not inside a UTF-8 sequence, "..." marking the cut), so that a
// whole error page never lands in a message.
std::string reason_line(std::string_view text);

}  // namespace mspcfit::py

#endif  // MSPCFIT_MODULE_PYANSWER_H
