// libFuzzer target: the voice-service response decoding on arbitrary bytes. Besides not
// crashing, it checks that the decoding never accepts what the JSON reader refuses, and that an
// accepted `result` is the text of the value the reader sees.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "openrpc/transport.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The client checks UTF-8 before it decodes.
  if (!vavodez_evur::is_valid_utf8(text)) return 0;
  auto read = vavodez_evur::json::parse(text);
  auto response = openrpc::parse_rpc_response_text(text);
  if (!read) {
    check(!response && response.error().kind() == openrpc::RpcClientError::Kind::deserialization);
  } else if (response) {
    check(read->is_object() && read->contains("result") &&
          vavodez_evur::json::compact((*read)["result"]) == response->text);
  }
  return 0;
}
