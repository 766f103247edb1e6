// qm-dev commands for the command records: read one record or enumeration from JSON the way
// a command reads its argument (or, with --text, straight from JSON text), and list them.
#include <iostream>

#include "api/records/catalog.hpp"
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

int cmd_list(std::span<const std::string>) {
  for (const auto& entry : records::catalog()) std::cout << entry.name << "\t" << entry.kind << "\n";
  return 0;
}

const Register read_command("records read",
                            "TYPE JSON [--text] [--sorted]: read JSON (\"-\": standard input) as a command record "
                            "or enumeration; prints the record or the reading message",
                            cmd_read);
const Register list_command("records list", ": every command record and enumeration with its kind", cmd_list);

}  // namespace
}  // namespace qm::dev
