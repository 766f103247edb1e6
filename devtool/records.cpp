// qm-dev commands for the command records: read one record or enumeration from JSON the way
// a command reads its argument (or, with --text, straight from JSON text), and list them.
#include <iostream>

#include "records/catalog.hpp"
#include "records/results.hpp"
#include "devtool/registry.hpp"

namespace qm::dev {
namespace {

namespace records = api::records;

// Prints the record written back (declaration order, or with --sorted as a command result
// lists it) and exits 0, or prints the exact reading message and exits 1.
int cmd_read(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("records read takes a type name and a JSON text");
  const records::CatalogEntry* entry = records::find_in_catalog(args[0]);
  if (!entry) return usage_error("no record or enumeration named '" + args[0] + "'; see qm-dev records list");
  const auto mode = has_flag(args, "--text") ? records::ReadMode::text : records::ReadMode::argument;
  const std::string json = args[1] == "-" ? read_stdin() : args[1];
  const auto result = entry->read(json, mode, has_flag(args, "--sorted"));
  if (!result) {
    std::cout << result.error().message << "\n";
    return 1;
  }
  std::cout << *result << "\n";
  return 0;
}

// A command's answer (keys in byte order) for its handler's record given as JSON, or a
// sample answer; or any record or enumeration of the catalog written as a command result.
int cmd_write(std::span<const std::string> args) {
  if (args.empty()) return usage_error("records write takes a command or type name");
  const bool given = args.size() >= 2 && !args[1].starts_with("--");
  const std::string json = !given ? std::string() : args[1] == "-" ? read_stdin() : args[1];
  if (const records::ResultEntry* result = records::find_result(args[0])) {
    if (!given) {
      std::cout << result->sample() << "\n";
      return 0;
    }
    const auto written = result->write(json);
    if (!written) {
      std::cout << written.error().message << "\n";
      return 1;
    }
    std::cout << *written << "\n";
    return 0;
  }
  const records::CatalogEntry* entry = records::find_in_catalog(args[0]);
  if (!entry) return usage_error("no command, record or enumeration named '" + args[0] + "'");
  if (!given) return usage_error("records write TYPE needs the record as JSON");
  const auto written = entry->read(json, records::ReadMode::text, true);
  if (!written) {
    std::cout << written.error().message << "\n";
    return 1;
  }
  std::cout << *written << "\n";
  return 0;
}

int cmd_results(std::span<const std::string>) {
  static constexpr std::string_view shapes[] = {"one", "list", "optional"};
  for (const auto& entry : records::results())
    std::cout << entry.command << "\t" << entry.type << "\t" << shapes[static_cast<int>(entry.shape)] << "\n";
  return 0;
}

int cmd_list(std::span<const std::string>) {
  for (const auto& entry : records::catalog()) std::cout << entry.name << "\t" << entry.kind << "\n";
  return 0;
}

const Register read_command("records read",
                            "TYPE JSON [--text] [--sorted]: read JSON (\"-\": standard input) as a command record "
                            "or enumeration; prints the record or the reading message",
                            cmd_read);
const Register write_command("records write",
                             "COMMAND|TYPE [JSON]: the answer of a command for its handler's record given as JSON "
                             "(\"-\": standard input; without JSON a small sample), or a record or enumeration written "
                             "as a command result; keys in byte order",
                             cmd_write);
const Register results_command("records results", ": every command with the record it answers and the answer's shape",
                               cmd_results);
const Register list_command("records list", ": every command record and enumeration with its kind", cmd_list);

}  // namespace
}  // namespace qm::dev
