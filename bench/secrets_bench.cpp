// The password store through a real keyring: a 10 KB secret (9 parts) written and read, beside
// a short one (a single entry). It never touches the user's own keyring: started outside
// tests/peers/keyring.sh, it runs itself again inside it, beside a private GNOME Keyring.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "sync/split_secrets.hpp"
#include "sync/system_secrets.hpp"

namespace {

using namespace qm::sync;

// Splitting sits on top of the system store, so callers set and get whole values under one name,
// whatever number of entries lies beneath.
std::shared_ptr<SecretStore> keyring_store() {
  return std::make_shared<SplitSecrets>(std::make_shared<SystemSecrets>("org.quillmarch.Bench"));
}

// Each piece carries the length so far, so the pieces differ from one another. For 32 bytes the
// result is "token-0.token-8.token-16.token-2", the last piece cut by the resize.
std::string value_of(std::size_t bytes) {
  std::string v;
  while (v.size() < bytes) v += "token-" + std::to_string(v.size()) + ".";
  v.resize(bytes);
  return v;
}

void Write(benchmark::State& state) {
  auto store = keyring_store();
  const std::string value = value_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The same name is set every time, so iterations after the first replace an existing value.
    if (auto r = store->set("bench-write", value); !r) {
      state.SkipWithError(r.error().message().c_str());
      // `SkipWithError` only marks the run as failed; leaving the loop is up to the code.
      break;
    }
  }
  (void)store->remove("bench-write");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Read(benchmark::State& state) {
  auto store = keyring_store();
  const std::string value = value_of(static_cast<std::size_t>(state.range(0)));
  if (auto r = store->set("bench-read", value); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = store->get("bench-read");
    // The order matters: a failed call, then an absent entry, and only then the comparison, which
    // needs both dereferences to be valid.
    if (!got || !*got || **got != value) {
      state.SkipWithError("the value did not read back");
      break;
    }
  }
  (void)store->remove("bench-read");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Write)->Arg(10 * 1024)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(Read)->Arg(10 * 1024)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The variable marks a process already running inside the private keyring; without it the
  // program hands itself over to the script.
  if (!std::getenv("QM_PRIVATE_KEYRING")) {
    std::string script = std::string(QM_SOURCE_DIR) + "/tests/peers/keyring.sh";
    // The script receives this program's own path and arguments after its own name, and `execv`
    // needs the closing null pointer.
    std::vector<char*> args{script.data()};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    // Reached only if `execv` failed, since on success it doesn't return.
    perror("secrets_bench: can't start tests/peers/keyring.sh");
    return 1;
  }
  // Removes the flags the library knows from `argv`, so the next check sees only what is left.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
