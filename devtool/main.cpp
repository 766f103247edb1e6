// qm-dev: runs the back end's pieces without a window, for developers and tests.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "core/standard_descriptors.hpp"
#include "devtool/registry.hpp"

namespace qm::dev {

std::vector<Command>& commands() {
  static std::vector<Command> table;
  return table;
}

std::string read_stdin() {
  std::ostringstream buffer;
  buffer << std::cin.rdbuf();
  return buffer.str();
}

std::string option(std::span<const std::string> args, std::string_view name, std::string_view fallback) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::string(fallback);
}

bool has_flag(std::span<const std::string> args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::optional<long long> number_option(std::span<const std::string> args, std::string_view name, long long fallback,
                                       long long min, long long max) {
  if (!has_flag(args, name)) return fallback;
  const std::string text = option(args, name);
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end || value < min || value > max) return std::nullopt;
  return value;
}

int usage_error(std::string_view message) {
  std::cerr << "qm-dev: " << message << "\n";
  return 2;
}

namespace {

std::vector<std::string> split_words(std::string_view path) {
  std::vector<std::string> words;
  std::istringstream in{std::string(path)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

#ifndef QM_DEV_FRONT
void print_help() {
  auto table = commands();
  std::sort(table.begin(), table.end(), [](const Command& a, const Command& b) { return a.path < b.path; });
  std::cout << "usage: qm-dev <command> [arguments]\n\n";
  for (const auto& c : table) std::cout << "  " << c.path << " " << c.usage << "\n";
}
#endif

#ifdef QM_DEV_FRONT
// This program holds only the commands that need nothing but the store (see
// devtool/CMakeLists.txt): loading the fifty-odd shared libraries of the whole tool costs a
// short store query several times its own time. Every other command, and the help, runs in
// qm-dev-full beside it, which holds them all; its status is this program's.
int run_full_tool(char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "qm-dev: cannot find its own program file: " << ec.message() << "\n";
    return 2;
  }
  const std::string full = (self.parent_path() / "qm-dev-full").string();
  argv[0] = const_cast<char*>(full.c_str());
  execv(full.c_str(), argv);
  std::cerr << "qm-dev: cannot run " << full << ": " << std::strerror(errno) << "\n";
  return 2;
}
#endif

}  // namespace

int with_output_written(int status) {
  if (!(std::cout << std::flush) && status == 0) {
    std::cerr << "qm-dev: cannot write the output\n";
    return 1;
  }
  return status;
}

}  // namespace qm::dev

int main(int argc, char** argv) {
  using namespace qm::dev;
  // Before anything opens a file: no file or socket opened later takes a closed descriptor's
  // place. A standard output closed at the start fails every write, as closed, and
  // with_output_written reports it.
  qm::core::take_standard_descriptors(qm::core::ClosedOutput::fail);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
#ifdef QM_DEV_FRONT
    return run_full_tool(argv);
#else
    print_help();
    return args.empty() ? 2 : with_output_written(0);
#endif
  }
  const Command* best = nullptr;
  std::size_t best_words = 0;
  for (const auto& c : commands()) {
    const auto words = split_words(c.path);
    if (words.size() <= best_words || words.size() > args.size()) continue;
    if (std::equal(words.begin(), words.end(), args.begin())) {
      best = &c;
      best_words = words.size();
    }
  }
  if (!best) {
#ifdef QM_DEV_FRONT
    return run_full_tool(argv);
#endif
    std::cerr << "qm-dev: unknown command '" << args[0] << "'; try qm-dev help\n";
    return 2;
  }
  std::span<const std::string> rest(args.data() + best_words, args.size() - best_words);
  // A handler that reads a number with the standard conversions throws on text that isn't one:
  // a usage error, not an abort.
  try {
    return with_output_written(best->run(rest));
  } catch (const std::invalid_argument&) {
    return usage_error("an argument that must be a number isn't one; try qm-dev help");
  } catch (const std::out_of_range&) {
    return usage_error("a number in the arguments is out of range; try qm-dev help");
  }
}
