#pragma once
// The assistant wire between the "--mcp" bridge and the running program: one connection to a
// Unix socket per tool call, one WireRequest line in, one ToolOutput line back. Also what both
// ends share: the socket folder and names, the listing of running test copies, and the check
// that the process at the other end runs this very program (PeerMatcher).
//
// The socket folder is chosen from the kernel's user id alone, never from the environment (an
// assistant may start the bridge with almost none): /run/user/<euid>/quillmarch when
// /run/user/<euid> is the user's and closed to others, else quillmarch-<euid> in /tmp; made
// 0700, refused when it is a link or another user's. Another local user can make that name in
// /tmp first; then the folder is "mcp" in the default data folder under the home folder the
// user database gives for the uid (~/.local/share/<app id>), where no one else can make it.
// Each end checks the other's user id (SO_PEERCRED) before its executable.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_reader.hpp"

namespace qm::mcp {

inline constexpr std::int64_t wire_version = 1;
// A request line may hold this many bytes before its newline (the server's limit), an answer
// line this many (the bridge's).
inline constexpr std::size_t max_request_line = 1'000'000;
inline constexpr std::size_t max_answer_line = 8'000'000;
// The piece each read asks for.
inline constexpr std::size_t read_piece = 65'536;
// What one request may hold before its values are built: a tool's arguments need a few dozen
// values and three levels; a line of a million small values would cost 150 MB to build.
inline constexpr std::size_t max_request_values = 10'000;
inline constexpr std::size_t max_request_depth = 64;
inline constexpr std::string_view request_too_large_text =
    "That request is too large: Quillmarch takes at most 10,000 values in one call, nested 64 deep at most.";
// A request longer than the request line's limit, whatever it holds.
inline constexpr std::string_view request_too_long_text =
    "That request is too long: Quillmarch takes at most 1,000,000 bytes in one call.";

inline constexpr std::string_view real_socket_name = "Quillmarch-mcp";
inline constexpr std::string_view test_socket_prefix = "QuillmarchTestOnly-mcp-";

// One tool call. `arguments` is the JSON object as sent, written compactly.
struct WireRequest {
  std::int64_t wire = wire_version;
  bool testOnly = false;
  std::string client;
  std::string tool;
  core::json::Value arguments;  // an object
  friend bool operator==(const WireRequest&, const WireRequest&) = default;
};

// The answer of one call.
struct ToolOutput {
  std::string text;
  bool isError = false;
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

inline ToolOutput error_output(std::string text) { return ToolOutput{std::move(text), true}; }

// One compact JSON line, newline included, keys in the record's order.
std::string write_request_line(const WireRequest& request);
std::string write_output_line(const ToolOutput& output);
// Reads one line (without its newline): a JSON object with every key of the record (others
// ignored, none twice, each of its type) or an array of the values in field order, with only
// white space after it. None when unreadable.
std::optional<WireRequest> read_request_line(std::string_view line);
// As read_request_line, telling a request beyond max_request_values or max_request_depth apart:
// such a line is refused while it is parsed, before its values are built. `stats`, when given,
// receives how many values were built.
enum class RequestFault : std::uint8_t { unreadable, too_large };
std::expected<WireRequest, RequestFault> read_request(std::string_view line, core::json::ParseStats* stats = nullptr);
std::optional<ToolOutput> read_output_line(std::string_view line);

// A JSON value written compactly with object keys in ascending byte order.
std::string compact_json(const core::json::Value& value);

// Socket names: the real program's and a test copy's.
std::string socket_name();
std::string test_socket_name(std::uint32_t pid);
// The process ids of the test copies among folder entry names, in listing order: the test
// prefix (exact case) then a decimal number (digits, one leading "+", at most 4294967295).
std::vector<std::uint32_t> running_test_copies(const std::vector<std::string>& names);
// An unsigned 32-bit decimal number: digits, one leading "+" allowed, at least one digit.
std::optional<std::uint32_t> read_u32(std::string_view text);

// Where the socket folder may be: the candidates and whose it must be.
struct SocketPlaces {
  std::filesystem::path runtime_folder;  // /run/user/<uid>
  std::filesystem::path temp_folder = "/tmp";
  // The default data folder of the uid's home folder; none when the home can't be found.
  std::optional<std::filesystem::path> data_folder;
  uid_t uid = 0;
};
// The places of this process, from its effective user id.
SocketPlaces socket_places();
// The socket folder, made when missing; the error text says in plain words why no place could
// be used (a sentence without its final full stop).
std::expected<std::filesystem::path, std::string> socket_folder(const SocketPlaces& places = socket_places());

// Which executables count as this program, and the verdicts of earlier content comparisons.
class PeerMatcher {
 public:
  // The program's own executable (when it can be read) first, then `extra`; each canonical
  // when it can be made so.
  explicit PeerMatcher(std::vector<std::filesystem::path> extra);
  // For tests: exactly these allowed paths (canonicalised as above).
  static std::shared_ptr<PeerMatcher> with_allowed(std::vector<std::filesystem::path> allowed);

  // Whether the executable at `path` is this program: equal canonical paths, or a file of the
  // same size whose SHA-256 equals an allowed one's. Content verdicts are kept per
  // {path, size, modification time}.
  bool same_executable(const std::filesystem::path& path);

  const std::vector<std::filesystem::path>& allowed() const { return allowed_; }
  // How many digests were computed (for tests and benchmarks).
  std::size_t digests_computed() const;

 private:
  struct Tag {};

 public:
  PeerMatcher(Tag, std::vector<std::filesystem::path> allowed);

 private:
  using Key = std::tuple<std::string, std::uintmax_t, std::int64_t>;
  std::vector<std::filesystem::path> allowed_;
  mutable std::mutex mu_;
  std::map<Key, bool> verdicts_;
  std::size_t digests_ = 0;
};

// The SHA-256 of a file's content, read in pieces of 1 MiB; none when it can't be read.
std::optional<std::string> file_digest(const std::filesystem::path& path);

// The executable of a process (/proc/<pid>/exe); none when it can't be read.
std::optional<std::filesystem::path> process_exe_path(pid_t pid);

// The process at the other end of a connected Unix socket: its pid and user id.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::optional<PeerCredentials> peer_credentials(int fd);

// Whether the peer of a connected socket is this user running this program.
bool peer_is_this_program(int fd, PeerMatcher& matcher);

}  // namespace qm::mcp
