#pragma once
// The page-to-native command bridge, as both ends see it. A page calls
// `invoke(command, args)` on the bridge global; the call arrives as an
// InvokeCall with a responder that settles the page's promise once, and the
// channels the page passed in the arguments can carry messages back until then.
//
// Wire forms (the scripts are web/bridge.js and web/bridge_relay.js):
// - page to native, one text per call: its head, a line feed, its arguments
//   {"id":<call id>,"cmd":"<command>","origin":"<document origin>","top":true}\n{…}
//   (neither JSON text holds a line feed of its own), so that the command and
//   its caller are known before the arguments are read; a channel inside the
//   arguments is the object {"__TOLM_CHANNEL__":<channel id>}; a call of
//   more than kPieceChars characters comes as its head with "pieces":<n>,
//   then n messages {"id":<call id>,"piece":<i>}\n<text> whose texts joined
//   are its arguments, each sent once the one before it is acknowledged; a
//   command name of more than kMaxCommandChars characters comes cut to one
//   less, marked "cut":true, without arguments; a call the relay does not pass
//   on comes as its head without "cmd" (marked "oversize":true when too large);
// - native to the relay, in its own script world:
//   window.__TOLM_RELAY__.next(<call id>, true|false) asks for the next
//   piece, or has the relay give the call up;
// - native to page, scripts evaluated in the calling document:
//   window.__TOLM_IPC__.settle(<call id>, true|false, <JSON value>)
//   window.__TOLM_IPC__.channel(<channel id>, <JSON value>)
//   and for an answer of more than kAnswerPieceBytes, its JSON text in pieces,
//   then the settlement that reads them:
//   window.__TOLM_IPC__.part(<call id>, "<piece of the JSON text>")
//   window.__TOLM_IPC__.settleParts(<call id>, true|false)
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tolm::platform {

// The scheme and host of the packaged pages.
inline constexpr std::string_view kPackagedScheme = "tolm";
inline constexpr std::string_view kPackagedHost = "localhost";

// What one message may hold, checked before it is read: the relay sends a
// larger call on as its id alone, marked `"oversize":true`, and the reader
// stops at the first value past the count. Picture bytes travel as Base64, so
// the largest picture a command takes fits with room to spare.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{48} << 20;
inline constexpr std::size_t kMaxMessageValues = 100'000;
// How many characters of a call's arguments one message carries at most: a
// larger call comes in pieces, so that no one message holds the event loop
// long while it is taken in, yet a call of the largest size is a few dozen
// round trips.
inline constexpr std::size_t kPieceChars = std::size_t{1024} * 1024;
// A call's head is read only up to this many bytes, before anything else of
// the message: a command name has at most kMaxCommandChars characters (a
// longer one is no command's: the relay sends it cut, and it reads as its
// start and "…"), and the caller is named by its origin; a head past the
// bound is refused from its id alone.
inline constexpr std::size_t kMaxCommandChars = 256;
inline constexpr std::size_t kMaxHeadBytes = std::size_t{8} * 1024;
// The longest message the relay sends: a piece, or a small call, and a head.
inline constexpr std::size_t kMaxRelayMessageChars = kPieceChars + kMaxHeadBytes;
// An answer whose JSON text is longer reaches the page in pieces of this
// size, made off the event loop, each one script of its own.
inline constexpr std::size_t kAnswerPieceBytes = std::size_t{1024} * 1024;

// The key that marks a channel object inside a call's arguments.
inline constexpr std::string_view kChannelKey = "__TOLM_CHANNEL__";

struct InvokeMessage {
  std::string window_label;  // from the transport
  // True only for the top-level document of the window: written by the relay
  // script, which runs in a script world of its own in the top-level frame
  // only, where page code cannot reach it.
  bool top_level = false;
  // The calling document's address as the transport knows it (the address
  // the window shows, never the page's own word).
  std::string page_url;
  // The calling document's origin as the relay reported it: the transport
  // compares it with page_url.
  std::string origin;
  std::string command;
  base::Json args = base::Json::object();
  std::uint64_t call_id = 0;
  // Which of the window's documents sent it, by the transport's count; what
  // the page is sent later on the call's behalf goes to that document only.
  std::uint64_t document = 0;
  // Channels found among the arguments.
  std::vector<std::uint64_t> channel_ids;
  // The arguments as the page sent them, when the transport left them unread
  // (read_invoke_args reads them into `args`); empty once read.
  std::string args_text;
  // Set when the transport could not read the call: it is answered with this
  // text and never run.
  std::string refusal;
};

// Settles one call. Usable from any thread; only the first settlement counts.
class InvokeResponder {
 public:
  virtual ~InvokeResponder() = default;
  // The promise resolves with the JSON value (taken over: a large one is
  // written off the thread that settles).
  virtual void resolve(base::Json value) = 0;
  // The promise rejects with the text (a plain string, not an error object).
  virtual void reject(const std::string& error) = 0;
  // One message on a channel of this call; messages and the settlement reach
  // the page in the order they were sent. Fails once the call is settled.
  virtual Status send(std::uint64_t channel_id, const base::Json& message) = 0;
};

// A channel the page passed to a command.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<InvokeResponder> responder, std::uint64_t id)
      : responder_(std::move(responder)), id_(id) {}
  Status send(const base::Json& message) const;
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<InvokeResponder> responder_;
  std::uint64_t id_ = 0;
};

struct InvokeCall {
  InvokeMessage message;
  std::shared_ptr<InvokeResponder> responder;
};

using InvokeHandler = std::function<void(InvokeCall call)>;

// Reads one message as the relay script sent it, in time proportional to its
// length; the window label and page address are the transport's to fill in.
// A message over the caps is refused with "больше <n> байт" or "больше <n>
// значений". A command name the relay cut reads as its start followed by "…",
// kMaxCommandChars characters in all.
Result<InvokeMessage> parse_invoke_message(std::string_view text);
// The same, but only the head is read (no further than kMaxHeadBytes): the
// arguments are left, unread, in `args_text`. The byte cap is checked on the
// whole message.
Result<InvokeMessage> parse_invoke_head(std::string_view text);
// Reads `args_text` into `args` and `channel_ids`, under the value cap.
Status read_invoke_args(InvokeMessage& message);
// What a page is answered for a call whose message could not be read, given
// the reader's error.
std::string unread_call_text(std::string_view error);

// Joins the messages of one window's document into calls. Not thread-safe:
// the transport's, on the event loop.
class CallPieces {
 public:
  struct Taken {
    // A call to hand on: whole, or refused (its `refusal` set). None while a
    // call's pieces are still coming, or for a message the relay never sends.
    std::optional<InvokeMessage> call;
    // The relay is to send the next piece of the call with this id (true), or
    // to give the call up (false).
    std::optional<std::pair<std::uint64_t, bool>> reply;
  };
  Taken take(std::string_view text);
  // The document was replaced: the pieces so far mean nothing to the next.
  void clear() { joining_.reset(); }

 private:
  Taken piece(std::uint64_t id, std::uint64_t index, std::string_view text);

  std::optional<InvokeMessage> joining_;
  std::uint64_t pieces_ = 0;  // of the call being joined
  std::uint64_t next_ = 0;    // the piece it waits for
};

// The script that answers the relay (see the wire forms above).
std::string relay_reply_script(std::uint64_t call_id, bool more);

// The call id of a message that parse_invoke_message could not read (its
// arguments nested too deep, say), so that the call can still be answered;
// none when the text is no object or its "id" is no call id. Reads no further
// than the id, and never past kMaxHeadBytes.
std::optional<std::uint64_t> unreadable_message_id(std::string_view text);

// The channel id when `value` is a channel object.
std::optional<std::uint64_t> channel_id_of(const base::Json& value);

// The scripts that deliver a settlement or a channel message to the page.
std::string settle_script(std::uint64_t call_id, bool ok, const base::Json& value);
std::string channel_script(std::uint64_t channel_id, const base::Json& value);
// The scripts that deliver a settlement whose JSON text is longer than
// kAnswerPieceBytes: its pieces (none split inside a character), then the
// settlement that reads them. Up to that length, the one settle_script.
std::vector<std::string> settle_scripts(std::uint64_t call_id, bool ok, const base::Json& value);

// At least as many bytes as the value's JSON text, counted without writing it
// and only until `limit` is passed: telling a large value from a small one
// costs little however large it is.
std::size_t json_size_at_least(const base::Json& value, std::size_t limit);

// Runs a job off the event loop.
using OffLoop = std::function<void(std::function<void()> job)>;

// A responder that turns settlements and channel messages into scripts and
// hands them, in order, to `eval` (which must keep their order). An answer of
// more than kAnswerPieceBytes is written by `off_loop` (when one is given),
// so that the thread that settles it, the event loop most often, is not held.
std::shared_ptr<InvokeResponder> make_script_responder(std::uint64_t call_id,
                                                       std::function<void(std::string)> eval,
                                                       OffLoop off_loop = {});

}  // namespace tolm::platform
