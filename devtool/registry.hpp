#pragma once
// The developer tool's command table. Each module's file in this folder registers its
// subcommands with a static Register object; main() picks the longest matching word path.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::dev {

// Arguments after the command's own words. Returns the process exit status.
using Handler = int (*)(std::span<const std::string> args);

struct Command {
  std::string_view path;   // words, space-separated: "text snippet"
  std::string_view usage;  // shown by "qm-dev help"
  Handler run;
};

std::vector<Command>& commands();

struct Register {
  Register(std::string_view path, std::string_view usage, Handler run) { commands().push_back({path, usage, run}); }
};

// Shared helpers for handlers.
std::string read_stdin();
// The value after `--name` in args, or `fallback`.
std::string option(std::span<const std::string> args, std::string_view name, std::string_view fallback = {});
bool has_flag(std::span<const std::string> args, std::string_view name);
// The whole number after `--name`, from `min` to `max`, or `fallback` where the option is absent.
// Anything else (not a number, out of range, trailing text) is nullopt, for a usage error.
std::optional<long long> number_option(std::span<const std::string> args, std::string_view name, long long fallback,
                                       long long min, long long max);
// Prints `message` and the command's usage to stderr; returns 2.
int usage_error(std::string_view message);
// A command's status once its output is written: output that couldn't be written (a full
// disk, a closed output) is a failure, "qm-dev: cannot write the output", not the command's
// success.
int with_output_written(int status);

}  // namespace qm::dev
