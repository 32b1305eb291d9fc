#pragma once
// Build-time preparation of the frontend's documents. Qt WebEngine's custom
// schemes cannot send response headers, so the content security policy
// travels inside the document, as the first element of its head (after a
// leading charset declaration, which must stay near the start).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace kestavon::desktop::context {

// The exact text between the tags of every inline script (a script element
// without a src attribute), in document order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-<standard Base64 with padding>'" of the bytes.
std::string sha256_source(std::string_view bytes);

// The base policy with script-src 'self', 'wasm-unsafe-eval' (the session
// window converts its pictures in WebAssembly; eval stays refused) and the
// hashes, then connect-src.
std::string document_policy(std::span<const std::string> script_hashes);

// The document with <meta http-equiv="Content-Security-Policy" content=…>
// placed right after <head …> (after a <meta charset> that opens the head).
// Error: the document has no head, or already carries a policy.
rt::Result<std::string, std::string> with_policy_meta(std::string_view html, std::string_view policy);

}  // namespace kestavon::desktop::context
