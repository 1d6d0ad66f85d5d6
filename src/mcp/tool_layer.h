#pragma once
// What the transports need from the tools: the published list and one call by name.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::mcp_server {

using nlohmann::ordered_json;

// A JSON-RPC error answer: code and message, no data.
struct RpcError {
    int code = 0;
    std::string message;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Server-defined codes: the worker queue is full; the client cancelled the request.
inline constexpr int kServerBusy = -32000;
inline constexpr int kRequestCancelled = -32800;

// The `result` member of a successful tools/call answer, or the error to answer instead.
using ToolAnswer = std::expected<ordered_json, RpcError>;

// Set when the client cancels the request; a tool may look at it, the session drops the answer.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true); }
    bool cancelled() const { return flag_->load(); }
    // Lives as long as any copy of the token.
    const std::atomic<bool>* flag() const { return flag_.get(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

class ToolLayer {
public:
    virtual ~ToolLayer() = default;
    // The `tools` array of a tools/list answer, in the order it is to be listed.
    virtual ordered_json list_tools() const = 0;
    // Runs one call to its end on the calling thread (the transports call it from a worker).
    // `arguments` is always an object (empty when the call carried none).
    virtual ToolAnswer call_tool(std::string_view name, const ordered_json& arguments,
                                 const CancelToken& cancel) const = 0;
};

}  // namespace tessary::mcp_server
