/*
 * Turns tool calls and their answers into single JSON lines and back, picks the folder that holds
 * the socket, and decides whether the process at the other end of a connection runs an allowed
 * executable. Reading goes through the JSON parser, then a shared step that matches values to
 * record fields, then a check of each field's type. The folder search tries its candidates in
 * order and joins the reasons for refusal into one message. The peer check goes from socket to
 * process id and user id, then to the executable's path, then to the matcher, whose stored
 * verdicts and digest count are guarded by a mutex.
 */
#include "mcp/wire.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/json_writer.hpp"
#include "core/private_folder.hpp"
#include "core/app_identifier.hpp"

namespace qm::mcp {

namespace {

using core::json::Kind;
using core::json::Value;

// Recurses once per nesting level. In an object, keys[i] names items[i], so the two lists must
// stay the same length. The order in which keys come out is the writer's setting, not decided
// here.
void write_value(core::json::Writer& w, const Value& v) {
  switch (v.kind) {
    case Kind::null: w.null(); break;
    case Kind::boolean: w.boolean(v.boolean); break;
    case Kind::unsigned_integer: w.unsigned_integer(v.unsigned_integer); break;
    case Kind::negative_integer: w.signed_integer(v.negative_integer); break;
    case Kind::floating: w.floating(v.floating); break;
    case Kind::string: w.string(v.string); break;
    case Kind::array:
      w.begin_array();
      for (const auto& item : v.items) write_value(w, item);
      w.end_array();
      break;
    case Kind::object:
      w.begin_object();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        w.key(v.keys[i]);
        write_value(w, v.items[i]);
      }
      w.end_object();
      break;
  }
}

// The fields of one wire record found in an object or array, or none when it doesn't read.
template <std::size_t N>
std::optional<std::array<const Value*, N>> record_fields(const Value& holder, const std::array<std::string_view, N>& keys) {
  // Each slot points into `holder`, so the parsed value must outlive the result; callers copy what
  // they need before it goes away.
  std::array<const Value*, N> found{};
  if (holder.kind == Kind::array) {
    // An array has no names to go by, so its length must match exactly: [1,false,"c","t"] has four
    // items for five request fields and is refused.
    if (holder.items.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) found[i] = &holder.items[i];
    return found;
  }
  if (holder.kind != Kind::object) return std::nullopt;
  // A key that matches none of the wanted ones is passed over, which lets a record carry extra
  // members.
  for (std::size_t i = 0; i < holder.keys.size(); ++i)
    for (std::size_t k = 0; k < N; ++k)
      if (holder.keys[i] == keys[k]) {
        if (found[k]) return std::nullopt;  // a key given twice
        found[k] = &holder.items[i];
      }
  // A slot still null here means that its key was missing.
  for (const Value* f : found)
    if (!f) return std::nullopt;
  return found;
}

// The parser keeps non-negative and negative integers as separate kinds. 9223372036854775808 is
// one above INT64_MAX, so it fails the first test, isn't of the second kind, and gives none
// instead of wrapping to a negative number.
std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.kind == Kind::unsigned_integer && v.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.unsigned_integer);
  if (v.kind == Kind::negative_integer) return v.negative_integer;
  return std::nullopt;
}

// Resolving fails for a path that doesn't exist, among other causes; the path is then kept as
// given, so it can still be compared as text.
std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code error;
  auto canon = std::filesystem::canonical(path, error);
  return error ? path : canon;
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace

// Sorted keys make the text independent of the order in which the members arrived.
std::string compact_json(const Value& value) {
  core::json::Writer w(core::json::Writer::KeyOrder::sorted);
  write_value(w, value);
  return w.take();
}

// Uses two writers because the key orders differ: the outer record keeps the order of the calls
// below, while the arguments are sorted. The outer text loses its closing brace, gains the
// arguments as a last member, and is closed again together with the newline.
std::string write_request_line(const WireRequest& r) {
  core::json::Writer w;
  w.begin_object();
  w.key("wire");
  w.signed_integer(r.wire);
  w.key("testOnly");
  w.boolean(r.testOnly);
  w.key("client");
  w.string(r.client);
  w.key("tool");
  w.string(r.tool);
  w.end_object();
  std::string line = w.take();
  // The arguments keep their own members, sorted; spliced in as the last member.
  line.pop_back();
  line += ",\"arguments\":";
  // Anything but an object is sent as {}, since read_request refuses a line whose arguments are of
  // another kind.
  if (r.arguments.kind == Kind::object)
    line += compact_json(r.arguments);
  else
    line += "{}";
  line += "}\n";
  return line;
}

std::string write_output_line(const ToolOutput& o) {
  core::json::Writer w;
  w.begin_object();
  w.key("text");
  w.string(o.text);
  w.key("isError");
  w.boolean(o.isError);
  w.end_object();
  return w.take() + "\n";
}

// Parses under the request limits, matches the fields, then checks their types. The wire number is
// handed on as read and isn't compared with wire_version, so a line with "wire":2 reads well and
// the caller sees the 2.
std::expected<WireRequest, RequestFault> read_request(std::string_view line, core::json::ParseStats* stats) {
  static constexpr std::array<std::string_view, 5> keys{"wire", "testOnly", "client", "tool", "arguments"};
  core::json::ParseLimits limits;
  limits.max_depth = max_request_depth;
  limits.max_values = max_request_values;
  auto parsed = core::json::parse(line, limits, nullptr, stats);
  if (!parsed) {
    // Too much nesting is recognised by the start of the parser's message, so this text must stay
    // in step with the parser's wording; otherwise a deep request would be reported as unreadable.
    const bool too_large = parsed.error().kind == core::json::ErrorKind::too_large ||
                           parsed.error().message.starts_with("recursion limit exceeded");
    return std::unexpected(too_large ? RequestFault::too_large : RequestFault::unreadable);
  }
  auto fields = record_fields(*parsed, keys);
  if (!fields) return std::unexpected(RequestFault::unreadable);
  const auto& f = *fields;
  // The indexes follow the order of `keys`: 0 wire, 1 testOnly, 2 client, 3 tool, 4 arguments.
  // Reordering that list means changing these checks and the return below.
  auto wire = as_i64(*f[0]);
  if (!wire || f[1]->kind != Kind::boolean || f[2]->kind != Kind::string || f[3]->kind != Kind::string ||
      f[4]->kind != Kind::object)
    return std::unexpected(RequestFault::unreadable);
  // Copies the values out, because the fields point into `parsed`, which ends with this call.
  return WireRequest{*wire, f[1]->boolean, f[2]->string, f[3]->string, *f[4]};
}

std::optional<WireRequest> read_request_line(std::string_view line) {
  auto request = read_request(line);
  if (!request) return std::nullopt;
  return std::move(*request);
}

// Unlike read_request, this parses with the parser's default limits and gives no reason for a
// refusal.
std::optional<ToolOutput> read_output_line(std::string_view line) {
  static constexpr std::array<std::string_view, 2> keys{"text", "isError"};
  auto parsed = core::json::parse(line);
  if (!parsed) return std::nullopt;
  auto fields = record_fields(*parsed, keys);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  if (f[0]->kind != Kind::string || f[1]->kind != Kind::boolean) return std::nullopt;
  return ToolOutput{f[0]->string, f[1]->boolean};
}

std::string socket_name() { return std::string(real_socket_name); }

std::string test_socket_name(std::uint32_t pid) { return std::string(test_socket_prefix) + std::to_string(pid); }

// Leading zeros are accepted, so "0012" gives 12. One plus sign is dropped at most: in "++7" the
// second one fails the digit test.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing, since it is at most
    // 4294967295 before the next step. For "4294967296" the last step makes 429496729 * 10 + 6,
    // one too many, and gives none.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A name with the prefix but no clean number after it is skipped without ending the search:
// "9.lock" fails at the dot.
std::vector<std::uint32_t> running_test_copies(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> ids;
  for (const auto& name : names) {
    if (!name.starts_with(test_socket_prefix)) continue;
    if (auto id = read_u32(std::string_view(name).substr(test_socket_prefix.size()))) ids.push_back(*id);
  }
  return ids;
}

SocketPlaces socket_places() {
  SocketPlaces places;
  places.uid = ::geteuid();
  places.runtime_folder = "/run/user/" + std::to_string(places.uid);
  // The home folder from the user database, not from HOME: both ends must find the same one.
  std::vector<char> buffer(16384);
  // The strings of `entry` live in `buffer`, so the home path is copied into data_folder before
  // both go away. A user without an entry gives success with `found` null; that case, or a home
  // path that isn't absolute, leaves data_folder empty.
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(places.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    places.data_folder = std::filesystem::path(found->pw_dir) / ".local" / "share" / std::string(core::app_identifier);
  return places;
}

namespace {

// Lets a message that ends as a sentence be continued with ", and ..." in socket_folder.
std::string without_full_stop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// "mcp" in the data folder: the data folder is made when missing, 0700 as the program makes it
// (before the program has ever run, the bridge may be the first to need it), as is each missing
// folder above it ("~/.local", "~/.local/share"), and must be a real folder of the user (one
// already there keeps its mode); "mcp" is made 0700 like every socket folder.
std::expected<std::filesystem::path, std::string> data_socket_folder(const std::filesystem::path& data, uid_t uid) {
  (void)core::make_private_folders(data.parent_path());
  ::mkdir(data.c_str(), 0700);
  // The result of mkdir is ignored because an existing folder is the usual case; what stands there
  // now is judged instead. lstat doesn't follow a link, so a link to a folder fails the S_ISDIR
  // test.
  struct stat st{};
  if (::lstat(data.c_str(), &st) != 0) return std::unexpected(data.string() + " couldn't be made: " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(data.string() + " isn't a folder of its own");
  if (st.st_uid != uid) return std::unexpected(data.string() + " belongs to another user");
  auto folder = core::ensure_private_subfolder(data, "mcp", uid);
  if (!folder) return std::unexpected(without_full_stop(folder.error()));
  return folder;
}

}  // namespace

// Tries the runtime folder, then the temporary one, then the data folder, and returns the first
// that can be used. A runtime folder with mode 0755 is passed over, since 0755 & 077 leaves 055.
// Its failures are silent, while those of the later two are kept for the error text.
std::expected<std::filesystem::path, std::string> socket_folder(const SocketPlaces& places) {
  struct stat st{};
  // The runtime folder counts only when it is a real folder of this user closed to others.
  if (::lstat(places.runtime_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == places.uid &&
      (st.st_mode & 077) == 0)
    if (auto folder = core::ensure_private_subfolder(places.runtime_folder, "quillmarch", places.uid)) return folder;
  auto temp = core::ensure_private_subfolder(places.temp_folder, "quillmarch-" + std::to_string(places.uid), places.uid);
  if (temp) return temp;
  // The name in the shared temporary folder is refused (another user may have made it first):
  // the data folder holds the socket instead.
  std::string refused = without_full_stop(temp.error());
  if (!places.data_folder) return std::unexpected(refused + ", and your home folder couldn't be found");
  auto data = data_socket_folder(*places.data_folder, places.uid);
  if (data) return data;
  return std::unexpected(refused + ", and " + data.error());
}

// Takes exactly the given paths, without adding the running executable. It is public so that
// make_shared can call it, and the Tag parameter tells it apart from the constructor below.
PeerMatcher::PeerMatcher(Tag, std::vector<std::filesystem::path> allowed) {
  for (auto& p : allowed) allowed_.push_back(canonical_or_same(p));
}

PeerMatcher::PeerMatcher(std::vector<std::filesystem::path> extra) {
  if (auto self = own_executable()) allowed_.push_back(canonical_or_same(*self));
  for (auto& p : extra) allowed_.push_back(canonical_or_same(p));
}

std::shared_ptr<PeerMatcher> PeerMatcher::with_allowed(std::vector<std::filesystem::path> allowed) {
  return std::make_shared<PeerMatcher>(Tag{}, std::move(allowed));
}

std::size_t PeerMatcher::digests_computed() const {
  std::lock_guard lock(mu_);
  return digests_;
}

// Goes from cheap to costly: compare canonical paths, look up a stored verdict, then compare
// contents. `allowed_` is read without the lock because nothing changes it after construction.
bool PeerMatcher::same_executable(const std::filesystem::path& path) {
  const auto canon = canonical_or_same(path);
  for (const auto& a : allowed_)
    if (a == canon) return true;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The time is in nanoseconds: 5 s and 7 ns become 5000000007. A changed size or time makes a new
  // key, so the contents are compared afresh.
  const Key key{canon.string(), static_cast<std::uintmax_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mu_);
    if (auto found = verdicts_.find(key); found != verdicts_.end()) return found->second;
  }
  // Digests outside the lock: two checks of one new key may both compute, the later store wins.
  bool verdict = false;
  std::optional<std::string> peer_digest;
  std::size_t computed = 0;
  for (const auto& a : allowed_) {
    struct stat ast{};
    // Files of different size can't have equal content, so they are skipped without being read.
    if (::stat(a.c_str(), &ast) != 0 || ast.st_size != st.st_size) continue;
    // The peer's file is read at most once per call, and not at all when no allowed file has its
    // size.
    if (!peer_digest) {
      peer_digest = file_digest(path);
      ++computed;
      // When the peer's file can't be read, no other allowed file could match; the verdict stays
      // false and is stored below.
      if (!peer_digest) break;
    }
    auto own = file_digest(a);
    ++computed;
    if (own && *own == *peer_digest) {
      verdict = true;
      break;
    }
  }
  std::lock_guard lock(mu_);
  digests_ += computed;
  verdicts_[key] = verdict;
  return verdict;
}

// Returns the raw digest bytes, not hexadecimal text. Any failure to open, read or hash gives
// none, and the descriptor is closed before the result is judged.
std::optional<std::string> file_digest(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> piece(1'048'576);
  while (ok) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    // A read interrupted by a signal is repeated; it is neither an error nor the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1) return std::nullopt;
  // The length is passed because the digest may contain zero bytes, which would cut a C string
  // short.
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::optional<std::filesystem::path> process_exe_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

// The kernel fills in these values, so they don't depend on anything the peer sends over the
// socket.
std::optional<PeerCredentials> peer_credentials(int fd) {
  struct ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid};
}

// Linux reports pid 0 when the peer's process has no id in this process's pid namespace; there is
// then no /proc entry to look up. The user id is compared first, so another user's process is
// refused before its executable is looked at.
bool peer_is_this_program(int fd, PeerMatcher& matcher) {
  auto cred = peer_credentials(fd);
  if (!cred || cred->pid == 0 || cred->uid != ::geteuid()) return false;
  auto exe = process_exe_path(cred->pid);
  return exe && matcher.same_executable(*exe);
}

}  // namespace qm::mcp
