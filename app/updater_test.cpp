/*
 * Drives the updater end to end against a real HTTP server on loopback, and read_manifest() with
 * manifest texts alone. The fixture writes a package and a manifest into the server's folder, and
 * make() builds an updater whose feed address, public key and executable path all belong to that
 * fixture. The tests then run check(), download() and install() in different orders and read the
 * error texts, which show how far each call got and what the updater still holds.
 */
#include "app/updater.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/minisign_test_support.hpp"
#include "core/source_dir.hpp"

namespace qm::app {
namespace {

using Step = api::UpdateState::FailedStep;

// tests/peers/file_server.py serving a folder of its own on a free loopback port.
class FileServer {
 public:
  FileServer() {
    // The process id keeps test programs running side by side out of each other's folders.
    folder_ = std::filesystem::temp_directory_path() / ("qm-updates-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = core::source_dir() + "/tests/peers/file_server.py";
    pid_ = fork();
    if (pid_ == 0) {
      // Ends the server when the thread that forked it dies, so a crashed test, whose destructor
      // never runs, leaves no server behind.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), folder_.c_str(), nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
      // from the parent.
      _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives fgets an end of file
    // instead of blocking it for good.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    // Waits for the server's first line, which holds its port.
    if (!f || !fgets(line, sizeof line, f)) throw std::runtime_error("the file server did not start");
    fclose(f);
    port_ = std::stoi(line);
  }
  ~FileServer() {
    kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure it has ended before its folder is removed.
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  void put(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request.
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs one coroutine to its end on a loop of its own. io.run() returns when no work is left, by
// which time the handler has filled `out`; an exception from the task is thrown out of io.run()
// into the test.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void offer(const std::string& version, const std::string& package, const std::string& signature,
             const std::string& package_name = "quillmarch-next") {
    server.put(package_name, package);
    server.put("latest.json", R"({"version": ")" + version + R"(", "notes": "Faster.", "url": ")" + server.url(package_name) +
                                  R"(", "signature": )" + nlohmann_quote(signature) + "}");
  }
  // Escapes newlines only, which a multi-line signature needs; text with a quote or a backslash
  // would break the manifest.
  static std::string nlohmann_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  }
  // An Updater holds mutexes and can't be moved; returning it works because it is built in place
  // in the caller's variable.
  Updater make(bool test_only = true, std::size_t cap = 1 << 20) {
    return Updater(api::FeedSettings{server.url("latest.json"), signer.public_key_file_b64()}, test_only, false, "1.1.0",
                   server.folder() / "quillmarch", cap);
  }
  FileServer server;
  Signer signer;
  const std::string package = "#!/bin/sh\necho new\n";
};

TEST_F(UpdaterTest, ANewerSignedPackageIsFoundDownloadedAndCheckedButNotInstalledInTestOnlyMode) {
  offer("1.2.0", package, signer.sign(package, true));
  auto updater = make();
  const auto found = run(updater.check());
  ASSERT_TRUE(found) << found.error();
  // The first assertion rules out an error, this one an empty answer: `found` is an expected
  // around an optional.
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, (api::OfferedUpdate{"1.2.0", "Faster."}));
  const auto got = run(updater.download());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(updater.install().error(), "Test-only mode: the update was downloaded and checked, not installed.");
}

TEST_F(UpdaterTest, TheSameOrAnOlderVersionIsNoUpdateAndEmptiesBothSlots) {
  offer("1.2.0", package, signer.sign(package, true));
  auto updater = make(false);
  ASSERT_TRUE(run(updater.check()));
  ASSERT_TRUE(run(updater.download()));
  // The offer now equals the running 1.1.0, so this check succeeds with nothing to offer and
  // clears what the first round stored.
  offer("1.1.0", package, signer.sign(package, true));
  const auto found = run(updater.check());
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(updater.install().error(), "No update has been downloaded.");
  EXPECT_EQ(run(updater.download()).error(), (api::DownloadFailure{Step::download, "No update was found to download."}));
}

TEST_F(UpdaterTest, ABadSignatureIsAVerifyFailureAndNothingIsKept) {
  // The updater knows only the fixture signer's public key, so a signature by another key must
  // fail.
  Signer other;
  offer("1.2.0", package, other.sign(package, true));
  auto updater = make(false);
  ASSERT_TRUE(run(updater.check()));
  const auto got = run(updater.download());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().step, Step::verify);
  EXPECT_EQ(updater.install().error(), "No update has been downloaded.");
  // The program file was never touched.
  EXPECT_FALSE(std::filesystem::exists(server.folder() / "quillmarch"));
}

TEST_F(UpdaterTest, MissingAndOversizedPackagesAreDownloadFailures) {
  offer("1.2.0", package, signer.sign(package, true));
  // Replaces the manifest with one whose address has no file behind it. The placeholder signature
  // doesn't matter: the 404 ends the download before verification.
  server.put("latest.json", R"({"version": "1.2.0", "url": ")" + server.url("gone") + R"(", "signature": "x"})");
  auto updater = make(false);
  ASSERT_TRUE(run(updater.check()));
  const auto missing = run(updater.download());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, Step::download);
  EXPECT_NE(missing.error().text.find("404"), std::string::npos) << missing.error().text;

  const std::string big(4096, 'x');
  // The package is signed correctly, so only the cap can refuse it: 4096 bytes against 1024.
  offer("1.2.0", big, signer.sign(big, true));
  auto capped = make(false, 1024);
  ASSERT_TRUE(run(capped.check()));
  const auto too_big = run(capped.download());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().step, Step::download);
  EXPECT_NE(too_big.error().text.find("larger than 1024 bytes"), std::string::npos) << too_big.error().text;
}

TEST_F(UpdaterTest, InstallReplacesTheProgramOnceAndAFailedCheckKeepsWhatWasFound) {
  offer("1.2.0", package, signer.sign(package, true));
  auto updater = make(false);
  ASSERT_TRUE(run(updater.check()));
  ASSERT_TRUE(run(updater.download()));
  // A check that fails (feed gone) keeps the found and downloaded update.
  std::filesystem::remove(server.folder() / "latest.json");
  EXPECT_FALSE(run(updater.check()));
  ASSERT_TRUE(updater.install());
  // No program file existed before, so what is read here came from the install.
  std::ifstream in(server.folder() / "quillmarch", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);
  EXPECT_EQ(updater.install().error(), "No update has been downloaded.");
}

TEST(UpdateManifest, Reading) {
  // value() throws if there is an error, so a false result here means a manifest that was read and
  // offers nothing.
  EXPECT_FALSE(read_manifest(R"({"version": "1.1.0", "url": "u", "signature": "s"})", "1.1.0").value());
  EXPECT_FALSE(read_manifest(R"({"version": "1.0.9"})", "1.1.0").value());
  // Compared as text, "1.10.0" would sort before "1.9.0"; the leading v is dropped.
  EXPECT_TRUE(read_manifest(R"({"version": "v1.10.0", "url": "u", "signature": "s"})", "1.9.0").value());
  EXPECT_EQ(read_manifest(R"({"version": "1.2.0"})", "1.1.0").error(), "the update feed gives no package address or signature");
  EXPECT_EQ(read_manifest("[]", "1.1.0").error(), "the update feed isn't a JSON object");
  EXPECT_EQ(read_manifest(R"({"version": "soon"})", "1.1.0").error(), "the update feed's version soon isn't a version number");
}

TEST(UpdaterWithoutFeed, CantUpdateItself) {
  // Built with a reason in place of feed settings. install() still gives the test-only text,
  // because it looks at that mode before anything else.
  Updater updater(api::UnavailableReason::testOnly, true, false, "1.1.0", "/nonexistent/quillmarch");
  EXPECT_EQ(run(updater.check()).error(), "This copy of Quillmarch can't update itself.");
  EXPECT_EQ(updater.install().error(), "Test-only mode: the update was downloaded and checked, not installed.");
}

}  // namespace
}  // namespace qm::app
