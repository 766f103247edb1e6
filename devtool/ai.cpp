// qm-dev ai ...: the model layer from outside. `models` lists a model server's or a provider's
// models, `complete` asks one plain or structured answer, `settings` shows "intelligence.json"
// as the program loads it with the cloud gate's answer per feature.
//
// A provider's key comes from the environment variable named by --key-env or from the password
// store (--key-store: the entry "ai-key." and the provider's key), never from the command line,
// where other users' process listings would show it. Nothing here prints a key.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "api/intel/intel.hpp"
#include "core/test_mode.hpp"
#include "devtool/registry.hpp"
#include "intel/ai/engine.hpp"
#include "runtime/runtime.hpp"
#include "sync/secret_store.hpp"

namespace qm::dev {
namespace {

namespace ai = intel::ai;

constexpr std::string_view app_id = "org.quillmarch.Quillmarch";

// getenv needs a terminated string, which a string_view doesn't promise, hence the copy. A
// variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> env_value(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

// Worked out afresh on each call from the environment, the temporary directory and the process id.
// Its active flag goes to both the secret store and the cloud client, so the two follow the same
// test mode.
core::TestOnly test_only() {
  return core::make_test_only(env_value, app_id, false, std::filesystem::temp_directory_path(), getpid());
}

std::shared_ptr<ai::HttpTransport> transport(std::span<const std::string> args) {
  ai::CurlTransportSettings s;
  // Without --ca the transport keeps its default settings.
  if (const auto ca = option(args, "--ca"); !ca.empty()) s.extra_ca_file = ca;
  return std::make_shared<ai::CurlHttpTransport>(s);
}

// The key of --key-env VAR or --key-store; empty when neither is given.
std::expected<std::string, std::string> read_key(std::span<const std::string> args, ai::CloudProvider provider) {
  // --key-env wins when both options are given, and the password store is then not opened. A
  // variable that isn't set is an error rather than an empty key, so a mistyped name is noticed
  // before a request goes out.
  if (const auto var = option(args, "--key-env"); !var.empty()) {
    auto value = env_value(var);
    if (!value) return std::unexpected("the environment variable " + var + " isn't set");
    return *value;
  }
  if (has_flag(args, "--key-store")) {
    auto store = sync::open_secret_store(test_only().active, app_id);
    auto value = store->get("ai-key." + std::string(ai::provider_key(provider)));
    if (!value) return std::unexpected(value.error().message());
    // Two outcomes are kept apart: a store that can't be read is an error, while a store without
    // this entry yields an empty key, the same as giving neither option.
    return value->value_or("");
  }
  return std::string();
}

// The result of build_engine: either the engine is set, or it is empty and problem says why.
// Callers test the engine and pass problem to usage_error.
struct Built {
  std::optional<ai::AiEngine> engine;
  std::string problem;
};

// --local ADDRESS [--model M], or --provider KEY --base URL --model M with a key.
Built build_engine(std::span<const std::string> args) {
  Built out;
  auto t = transport(args);
  // --local is looked at first, so it wins over --provider, and no key is read for it.
  if (const auto local = option(args, "--local"); !local.empty()) {
    auto client = ai::make_local_server_client(local, option(args, "--model"), t);
    if (!client) {
      out.problem = client.error().user_message();
      return out;
    }
    out.engine = ai::AiEngine{"", {}, ai::LocalEngine{std::move(*client)}};
    return out;
  }
  const auto provider = ai::provider_from_key(option(args, "--provider"));
  const auto base = option(args, "--base");
  // An unknown provider key gets the same answer as a missing one. The test comes before read_key,
  // so incomplete arguments don't touch the password store.
  if (!provider || base.empty()) {
    out.problem = "give --local ADDRESS, or --provider KEY and --base URL";
    return out;
  }
  auto key = read_key(args, *provider);
  if (!key) {
    out.problem = key.error();
    return out;
  }
  const auto mode = test_only();
  // The active flag and the emulator host come from one test mode value, so they can't disagree.
  // The key is moved into the client, and key must not be used after this.
  ai::CloudClient client{base, std::move(*key), mode.active, mode.emulator_host, t, *provider};
  // The model may be empty at this point, because listing models uses only the client inside the
  // engine.
  out.engine = ai::AiEngine{"", {}, ai::CloudEngine{std::move(client), option(args, "--model"), nullptr, std::nullopt}};
  return out;
}

// Errors go to standard error and leave standard output to the results, so a script can read the
// output and go by the exit code of 1.
int failed(const ai::AiError& e) {
  std::cerr << "qm-dev: " << e.user_message() << "\n";
  return 1;
}

int cmd_models(std::span<const std::string> args) {
  auto built = build_engine(args);
  if (!built.engine) return usage_error(built.problem);
  runtime::Runtime rt{1};
  // build_engine makes only local and cloud engines, so once local() is null, cloud() below can be
  // used without a test.
  if (const auto* local = built.engine->local()) {
    auto models = runtime::block_on(rt.executor(), ai::local_list_models(local->client));
    if (!models) return failed(models.error());
    for (const auto& m : *models) std::cout << m << "\n";
    return 0;
  }
  auto models = runtime::block_on(rt.executor(), ai::cloud_list_models(built.engine->cloud()->client));
  if (!models) return failed(models.error());
  // One model per line with a tab between id and name, while a local server's list has a single
  // column.
  for (const auto& m : *models) std::cout << m.id << "\t" << m.name << "\n";
  return 0;
}

int cmd_complete(std::span<const std::string> args) {
  auto built = build_engine(args);
  if (!built.engine) return usage_error(built.problem);
  const std::string system = option(args, "--system");
  // Standard input is read only after the engine has been built, so wrong arguments are reported
  // at once instead of waiting for the user's text.
  const std::string user = read_stdin();
  runtime::Runtime rt{1};
  if (const auto schema_file = option(args, "--schema"); !schema_file.empty()) {
    const auto text = api::records::read_file_text(schema_file);
    auto schema = core::json::parse(text.text);
    // The file's state is tested together with the parse result, so a missing file and one with
    // broken JSON end in the same message before any request is made.
    if (text.state != api::records::FileState::present || !schema) return usage_error("the schema file can't be read as JSON");
    // Takes the JSON object out of the reply and writes it back as text, so what gets printed is
    // the object alone, without words the model put around it. A reply with no such object gives
    // nullopt.
    ai::ReplyReader<std::string> reader = [](std::string_view reply) -> std::optional<std::string> {
      auto v = ai::extract_json_object(reply);
      if (!v) return std::nullopt;
      return ai::json_to_text(*v);
    };
    auto got = runtime::block_on(rt.executor(),
                                 ai::structured_request<std::string>(*built.engine, system, user,
                                                                     option(args, "--schema-name", "answer"),
                                                                     std::move(*schema), reader));
    if (!got) return failed(got.error());
    std::cout << *got << "\n";
    return 0;
  }
  auto got = runtime::block_on(rt.executor(), ai::engine_complete(*built.engine, system, user));
  if (!got) return failed(got.error());
  std::cout << *got << "\n";
  return 0;
}

int cmd_settings(std::span<const std::string> args) {
  const auto data = option(args, "--data");
  if (data.empty()) return usage_error("usage: qm-dev ai settings --data DIR [--account ID] [--date RFC3339] [--now RFC3339] [--key-found]");
  // Stays empty without --now, and the options then keep their default clock.
  std::optional<core::Instant> now_at;
  if (const auto n = option(args, "--now"); !n.empty()) {
    auto parsed = core::parse_rfc3339(n);
    if (!parsed) return usage_error(parsed.error());
    now_at = *parsed;
  }
  std::optional<core::Instant> date;
  if (const auto d = option(args, "--date"); !d.empty()) {
    auto parsed = core::parse_rfc3339(d);
    if (!parsed) return usage_error(parsed.error());
    date = *parsed;
  }
  std::optional<std::string> account;
  // An account that isn't given stays nullopt, which is not the same as an account with an empty
  // name.
  if (const auto a = option(args, "--account"); !a.empty()) account = a;
  api::IntelOptions options;
  options.file = std::filesystem::path(data) / "intelligence.json";
  // The instant is copied into the closure, so the clock stands still: each reading gives the time
  // from --now, and answers that depend on the time can be repeated.
  if (now_at) options.wall_clock = [at = *now_at] { return at; };
  const bool assume_key = has_flag(args, "--key-found");
  // Tells whether a provider has a key. With --key-found it says yes without opening the password
  // store, so the gate can be tried on a machine that holds no key. The closure refers to
  // assume_key, which is declared before intel and so outlives it.
  auto intel = api::Intel::open(options, [&](ai::CloudProvider p) {
    if (assume_key) return true;
    auto store = sync::open_secret_store(test_only().active, app_id);
    auto key = store->get("ai-key." + std::string(ai::provider_key(p)));
    // Three things must hold: the store could be read, it has the entry, and the entry isn't
    // empty. A failed read therefore counts as no key and doesn't end the command.
    return key && *key && !(*key)->empty();
  });
  intel->flush();
  const auto s = intel->snapshot();
  std::cout << ai::write_intel_file(api::intel_file_content(s)) << "\n";
  std::cout << "cloud connected: " << (s.cloud_connected ? "yes" : "no") << "\n";
  std::cout << "key present: " << (s.key_present ? "yes" : "no") << "\n";
  // The features are walked by number, 0 to 8. One with a value of 9 or more would not be listed
  // until this bound is raised.
  for (std::size_t i = 0; i < 9; ++i) {
    const auto f = static_cast<ai::AiFeature>(i);
    std::cout << ai::feature_key(f) << ": " << (intel->cloud_allowed(f, account, date) ? "cloud" : "no cloud");
    // The model is shown only where the gate lets the feature through and a provider is chosen, as
    // there would be no request to use it otherwise.
    if (s.cloud.provider && intel->cloud_allowed(f, account, date)) std::cout << " (" << s.cloud.model_for(f) << ")";
    std::cout << "\n";
  }
  return 0;
}

// The options named here are read in build_engine, transport and read_key, which "ai complete"
// shares, so a change there calls for changes in both usage texts.
const Register models_command{"ai models",
                              "ai models (--local ADDRESS | --provider KEY --base URL [--key-env VAR | --key-store]) [--ca FILE]",
                              cmd_models};
const Register complete_command{
    "ai complete",
    "ai complete (--local ADDRESS | --provider KEY --base URL [--key-env VAR | --key-store]) [--model M] "
    "[--system TEXT] [--schema FILE [--schema-name NAME]] [--ca FILE] < user text",
    cmd_complete};
const Register settings_command{
    "ai settings", "ai settings --data DIR [--account ID] [--date RFC3339] [--now RFC3339] [--key-found]",
    cmd_settings};

}  // namespace
}  // namespace qm::dev
