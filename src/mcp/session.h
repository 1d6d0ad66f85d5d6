#pragma once
// One MCP session over JSON-RPC 2.0, independent of the transport: the lifecycle, ping, the tool
// list, tool calls and their cancellation.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/common_json.h"
#include "mcp/tool_layer.h"

namespace tessary::mcp_server {

// The protocol revisions this server speaks, newest first: the ones that have sessions and no
// JSON-RPC batches. An older revision asked for is answered with the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18"};
// Whether an MCP-Protocol-Version header may name this revision: the ones offered, and the older
// published ones a client may go on naming (2025-03-26 is also what a request without the header
// is taken to speak).
bool known_protocol_version(std::string_view version);

// One line of a transport's input decoded: either a JSON object to hand to the session, or the
// error answer that the text already deserves.
struct Decoded {
    // Up to the message cap of arguments, so it goes without an allocating teardown.
    std::optional<common::HeldJson> message;
    std::optional<common::HeldJson> reply;
    // The reply says memory ran out for the message: its fault is not the client's.
    bool out_of_memory = false;
};
// Decodes one message. One too large for the room the address-space limit leaves, or whose
// decoding runs out of memory, is answered with the error for memory for its id.
Decoded decode_message(std::string_view text);

// Whether the address-space limit leaves room to decode a message of `bytes`, and, when it is
// `unread`, to read it first; always for a short one, or without a limit.
bool room_for_message(std::size_t bytes, bool unread = false);

// Whether `value` is the text `text`. nlohmann compares a value with a literal by making a JSON
// value of the literal, an allocation inside a function that may not throw.
bool is_text(const ordered_json& value, std::string_view text) noexcept;

// The id of the request whose text (or the beginning of it) is `text`, read without decoding the
// rest; null when the text names none before it ends.
ordered_json request_id_in(std::string_view text);

// The error that answers request `id` when memory ran out for it.
ordered_json out_of_memory_reply(const ordered_json& id);

ordered_json error_reply(const ordered_json& id, int code, std::string_view message);
ordered_json result_reply(const ordered_json& id, ordered_json result);

// Serialises a message on one line (non-ASCII unescaped, broken UTF-8 replaced).
std::string to_wire(const ordered_json& message);

// The wire text of the error that answers `answer`'s request when memory ran out laying the
// answer out. Throws std::bad_alloc when even that does not fit or the answer names no request.
std::string out_of_memory_wire(const ordered_json& answer);

// `prefix`, the wire text of `message`, then `suffix`; when memory runs out laying that out, the
// same around out_of_memory_wire's error, which throws std::bad_alloc in its turn.
std::string framed_wire(const ordered_json& message, std::string_view prefix = {}, std::string_view suffix = {});

// A tool call accepted by the session, to be run on a worker with McpSession::run_call.
struct PendingCall {
    ordered_json id;
    std::uint64_t serial = 0;
    std::string name;
    common::HeldJson arguments;
    CancelToken cancel;
};

class McpSession {
public:
    explicit McpSession(std::shared_ptr<const ToolLayer> tools);

    struct Outcome {
        std::optional<common::HeldJson> reply;  // the answer to send now, if any
        std::optional<PendingCall> call;    // a tool call to run on a worker
    };
    // Handles one decoded message (a JSON object). A call's arguments are moved out of it.
    Outcome handle(ordered_json& message);
    Outcome handle(ordered_json&& message);

    // Runs the call (blocking) and returns its answer, or nothing when the client cancelled it.
    std::optional<common::HeldJson> run_call(const PendingCall& call);
    // Gives up a call no worker could take; the answer says the server is busy, or, when no
    // worker could be started at all, that memory ran out.
    ordered_json refuse_call(const PendingCall& call, bool no_worker = false);

    bool initialize_answered() const;
    bool initialized() const;
    // Blocks until no tool call of this session is running.
    void wait_idle();
    std::size_t calls_in_flight() const;

    static bool is_initialize_request(const ordered_json& message);

private:
    ordered_json initialize_result(const ordered_json& params);

    std::shared_ptr<const ToolLayer> tools_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool initialize_answered_ = false;
    bool initialized_ = false;
    std::uint64_t next_serial_ = 0;
    std::map<std::uint64_t, std::pair<std::string, CancelToken>> in_flight_;  // serial → (id text, token)
};

}  // namespace tessary::mcp_server
