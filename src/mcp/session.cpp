#include "mcp/session.h"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common_json.h"
#include "core/exception_text.h"
#include "core/heap_pages.h"
#include "core/memory_reserve.h"
#include "core/sqlite.h"
#include "core/tool_output.h"

namespace tessary::mcp_server {

namespace {

bool valid_id(const ordered_json& id) { return id.is_string() || id.is_number_integer(); }

ordered_json reply_id(const ordered_json& message) {
    auto it = message.find("id");
    return it != message.end() && valid_id(*it) ? *it : ordered_json(nullptr);
}

// A message longer than this is measured against the room the limit leaves before it is decoded.
constexpr std::size_t kMeasuredMessage = 64 * 1024;
// What decoding a message may take at most, in multiples of its text: a tree node for every few
// bytes of text, and the arrays' growth.
constexpr std::size_t kDecodeRoomFactor = 8;
// An id written longer than this is not read back for an answer that says memory ran out.
constexpr std::size_t kLongestId = 1024;

// The end of the JSON string that opens at `at`, past its closing quote; npos when the text ends first.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// Past the member value at `i`, to the "," or "}" that ends it; false when the text ends first or
// is malformed.
bool skip_member_value(std::string_view text, std::size_t& i) {
    std::size_t depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            if (i == std::string_view::npos) return false;
            continue;
        }
        if (depth == 0 && (c == ',' || c == '}')) return true;
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return false;
            --depth;
        }
        ++i;
    }
    return false;
}

}  // namespace

bool is_text(const ordered_json& value, std::string_view text) noexcept {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

ordered_json request_id_in(std::string_view text) {
    const auto blank = [&](std::size_t& i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    std::size_t i = 0;
    blank(i);
    if (i >= text.size() || text[i] != '{') return nullptr;
    ++i;
    for (;;) {
        blank(i);
        if (i >= text.size() || text[i] != '"') return nullptr;
        const std::size_t key_end = string_end(text, i);
        if (key_end == std::string_view::npos) return nullptr;
        const std::string_view key = text.substr(i + 1, key_end - i - 2);
        i = key_end;
        blank(i);
        if (i >= text.size() || text[i] != ':') return nullptr;
        ++i;
        blank(i);
        const std::size_t value_start = i;
        const bool whole = skip_member_value(text, i);
        if (key == "id") {
            // A prefix of the text may end right after the id.
            const std::string_view value = text.substr(value_start, i - value_start);
            if (value.size() > kLongestId) return nullptr;
            // Read when memory has run out: an id that is a tree goes without an allocating teardown.
            const common::HeldJson id = common::parse_json_or_discarded(value);
            if (!valid_id(id)) return nullptr;
            return static_cast<const ordered_json&>(id);
        }
        if (!whole || text[i] == '}') return nullptr;
        ++i;
    }
}

ordered_json out_of_memory_reply(const ordered_json& id) {
    return error_reply(id, kInternalError, fmt::format("lib panic：{}——已隔離為單請求錯誤", kOutOfMemoryText));
}

// The answers are built where memory may have run out: each part left behind by a failure goes
// without nlohmann's allocating teardown, and the whole is moved out so the release finds it empty.
// A filled part goes in by put_json, never by assignment: the assigned value would already have
// left its holder while the place for it is made, and be taken apart by nlohmann if that fails.
ordered_json error_reply(const ordered_json& id, int code, std::string_view message) {
    ordered_json error = ordered_json::object();
    const common::JsonRelease release_error(error);
    error["code"] = code;
    error["message"] = message;
    ordered_json reply = ordered_json::object();
    const common::JsonRelease release_reply(reply);
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    common::put_json(reply, "error", error);
    return ordered_json(std::move(reply));
}

ordered_json result_reply(const ordered_json& id, ordered_json result) {
    const common::JsonRelease release_result(result);
    ordered_json reply = ordered_json::object();
    const common::JsonRelease release_reply(reply);
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    common::put_json(reply, "result", result);
    return ordered_json(std::move(reply));
}

std::string to_wire(const ordered_json& message) {
    std::string text = message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    // Tool texts quote names and paths of a repository; a client may show them on a terminal.
    common::escape_invisible_controls(text);
    return text;
}

std::string out_of_memory_wire(const ordered_json& answer) {
    auto id = answer.find("id");
    if (id == answer.end()) throw std::bad_alloc();
    const common::HeldJson reply = out_of_memory_reply(*id);
    return to_wire(reply);
}

std::string framed_wire(const ordered_json& message, std::string_view prefix, std::string_view suffix) {
    // Framed in place: an answer of hundreds of megabytes is not copied for its frame.
    auto frame = [&](std::string body) {
        body.insert(0, prefix);
        body += suffix;
        return body;
    };
    try {
        // Laid out on a thread kept from failing too, a long text fails at once instead of waiting.
        const common::AllocationsMayFail may_fail;
        return frame(to_wire(message));
    } catch (const std::bad_alloc&) {
        return frame(out_of_memory_wire(message));
    }
}

bool known_protocol_version(std::string_view version) {
    for (auto v : kProtocolVersions)
        if (v == version) return true;
    return version == "2025-03-26" || version == "2024-11-05";
}

namespace {

Decoded decode_tree(std::string_view text) {
    // Nesting is bounded before the parser runs: the printers that answer recurse.
    if (!common::json_depth_within(text))
        return {std::nullopt, error_reply(nullptr, kParseError, "Parse error: " + common::json_too_deep_message())};
    // Released without nlohmann's allocating teardown when it is not handed on.
    common::HeldJson value = common::parse_json_or_discarded(text);
    if (value.is_discarded()) return {std::nullopt, error_reply(nullptr, kParseError, "Parse error")};
    if (!value.is_object())
        return {std::nullopt, error_reply(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object")};
    auto version = value.find("jsonrpc");
    if (version == value.end() || !is_text(*version, "2.0"))
        return {std::nullopt, error_reply(reply_id(value), kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"")};
    auto method = value.find("method");
    auto id = value.find("id");
    if (method != value.end()) {
        if (!method->is_string())
            return {std::nullopt, error_reply(reply_id(value), kInvalidRequest, "Invalid Request: method must be a string")};
        if (id != value.end() && !valid_id(*id))
            return {std::nullopt,
                    error_reply(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer")};
        return {std::move(value), std::nullopt};
    }
    // A response to a request of ours: this server sends none, so it is only accepted and dropped.
    if (id != value.end() && (value.contains("result") || value.contains("error"))) return {std::move(value), std::nullopt};
    return {std::nullopt, error_reply(reply_id(value), kInvalidRequest, "Invalid Request: no method")};
}

}  // namespace

bool room_for_message(std::size_t bytes, bool unread) {
    if (bytes <= kMeasuredMessage) return true;
    const auto left = common::address_space_left();
    return !left || bytes <= *left / (kDecodeRoomFactor + (unread ? 1 : 0));
}

Decoded decode_message(std::string_view text) {
    // A message whose tree would not fit in what the limit leaves is refused before it is
    // decoded: its request alone fails, and the room stays with the others.
    if (!room_for_message(text.size())) return {std::nullopt, out_of_memory_reply(request_id_in(text)), true};
    try {
        // Decoded on a thread kept from failing too: the failure is answered right here.
        const common::AllocationsMayFail may_fail;
        return decode_tree(text);
    } catch (const std::bad_alloc&) {
        return {std::nullopt, out_of_memory_reply(request_id_in(text)), true};
    }
}

McpSession::McpSession(std::shared_ptr<const ToolLayer> tools) : tools_(std::move(tools)) {}

bool McpSession::is_initialize_request(const ordered_json& message) {
    auto method = message.find("method");
    return message.contains("id") && method != message.end() && is_text(*method, "initialize");
}

bool McpSession::initialize_answered() const {
    std::lock_guard lock(mutex_);
    return initialize_answered_;
}

bool McpSession::initialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

std::size_t McpSession::calls_in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_.size();
}

void McpSession::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return in_flight_.empty(); });
}

ordered_json McpSession::initialize_result(const ordered_json& params) {
    const std::string& asked = params["protocolVersion"].get_ref<const std::string&>();
    std::string_view version = kProtocolVersions[0];
    for (auto v : kProtocolVersions)
        if (v == asked) version = v;
    // Built as the replies are (above).
    ordered_json info = ordered_json::object();
    const common::JsonRelease release_info(info);
    info["name"] = "tessary-mcp";
    info["version"] = version_face();
    ordered_json capabilities = ordered_json::object();
    const common::JsonRelease release_capabilities(capabilities);
    capabilities["tools"] = ordered_json::object();
    ordered_json result = ordered_json::object();
    const common::JsonRelease release_result(result);
    result["protocolVersion"] = version;
    common::put_json(result, "capabilities", capabilities);
    common::put_json(result, "serverInfo", info);
    return ordered_json(std::move(result));
}

McpSession::Outcome McpSession::handle(ordered_json&& message) { return handle(message); }

McpSession::Outcome McpSession::handle(ordered_json& message) {
    auto method_it = message.find("method");
    if (method_it == message.end()) return {};  // a response: nothing to do
    const std::string& method = method_it->get_ref<const std::string&>();
    auto params_it = message.find("params");
    const bool has_params = params_it != message.end() && !params_it->is_null();
    static const ordered_json kEmpty = ordered_json::object();
    const ordered_json& params = has_params ? *params_it : kEmpty;

    auto id_it = message.find("id");
    if (id_it == message.end()) {
        if (method == "notifications/initialized") {
            std::lock_guard lock(mutex_);
            if (initialize_answered_) initialized_ = true;
        } else if (method == "notifications/cancelled" && params.is_object()) {
            auto request = params.find("requestId");
            if (request != params.end()) {
                const std::string key = request->dump();
                std::lock_guard lock(mutex_);
                for (auto& [serial, entry] : in_flight_)
                    if (entry.first == key) entry.second.cancel();
            }
        }
        return {};  // other notifications need nothing
    }
    const ordered_json& id = *id_it;
    if (!params.is_object()) return {error_reply(id, kInvalidParams, "Invalid params: params must be an object"), {}};

    if (method == "initialize") {
        auto version = params.find("protocolVersion");
        if (version == params.end() || !version->is_string())
            return {error_reply(id, kInvalidParams, "Invalid params: protocolVersion must be a string"), {}};
        std::lock_guard lock(mutex_);
        if (initialize_answered_) return {error_reply(id, kInvalidRequest, "Invalid Request: session already initialized"), {}};
        initialize_answered_ = true;
        return {result_reply(id, initialize_result(params)), {}};
    }
    if (method == "ping") return {result_reply(id, ordered_json::object()), {}};
    if (!initialize_answered()) return {error_reply(id, kInvalidRequest, "Invalid Request: session not initialized"), {}};
    if (method == "tools/list") {
        common::HeldJson tools = tools_->list_tools();
        ordered_json result = ordered_json::object();
        const common::JsonRelease release_result(result);
        common::put_json(result, "tools", tools);
        return {result_reply(id, std::move(result)), {}};
    }
    if (method == "tools/call") {
        auto name = params.find("name");
        if (name == params.end() || !name->is_string())
            return {error_reply(id, kInvalidParams, "Invalid params: name must be a string"), {}};
        auto arguments = params.find("arguments");
        common::HeldJson args = ordered_json::object();
        if (arguments != params.end() && !arguments->is_null()) {
            if (!arguments->is_object())
                return {error_reply(id, kInvalidParams, "Invalid params: arguments must be an object"), {}};
            // Taken, not copied: arguments of megabytes are held once.
            args = std::move(message.find("params")->find("arguments").value());
        }
        std::lock_guard lock(mutex_);
        PendingCall call{id, ++next_serial_, name->get<std::string>(), std::move(args), CancelToken{}};
        in_flight_.emplace(call.serial, std::pair{id.dump(), call.cancel});
        return {std::nullopt, std::move(call)};
    }
    return {error_reply(id, kMethodNotFound, fmt::format("Method not found: {}", method)), {}};
}

ordered_json McpSession::refuse_call(const PendingCall& call, bool no_worker) {
    {
        std::lock_guard lock(mutex_);
        in_flight_.erase(call.serial);
        if (in_flight_.empty()) idle_.notify_all();
    }
    // No worker could be started for want of memory: retrying later would not help.
    if (no_worker) return out_of_memory_reply(call.id);
    return error_reply(call.id, kServerBusy,
                       "Server busy: every worker is taken and the queue is full; retry the request later");
}

std::optional<common::HeldJson> McpSession::run_call(const PendingCall& call) {
    // Released without an allocating teardown, however large the answer.
    common::HeldJson reply;
    try {
        // A cancelled call stops its running database statement too, freeing the worker.
        common::ScopedCancel stop_on_cancel(call.cancel.flag());
        common::begin_command();
        ToolAnswer answer = tools_->call_tool(call.name, call.arguments, call.cancel);
        if (answer) {
            const common::JsonRelease release(*answer);
            reply = result_reply(call.id, std::move(*answer));
        } else {
            reply = error_reply(call.id, answer.error().code, answer.error().message);
        }
    } catch (...) {
        // Laying out the answer may itself run out of memory: the request then goes unanswered,
        // and the session and every other one go on.
        try {
            reply = error_reply(call.id, kInternalError,
                                fmt::format("lib panic：{}——已隔離為單請求錯誤", exception_text()));
        } catch (const std::bad_alloc&) {
            reply = common::HeldJson(nullptr);
        }
    }
    // The room a failure handed to its unwinding is set aside again for the next one.
    common::rearm_memory_reserve();
    std::lock_guard lock(mutex_);
    in_flight_.erase(call.serial);
    if (in_flight_.empty()) idle_.notify_all();
    if (call.cancel.cancelled() || reply.is_null()) return std::nullopt;
    return std::optional<common::HeldJson>(std::move(reply));
}

}  // namespace tessary::mcp_server
