// Blob layer benchmark.
//
//   import: importing a file into a store (mode try-reference: hashing the tree
//           and writing its outboard) against plain BLAKE3 hashing of the same
//           file read in 1 MiB blocks, in the same run.
//   get:    fetching that blob from one store into another between two
//           endpoints on loopback (provider behind a router, getter writing
//           into its store on disk), timed until the getter's store has put
//           it on disk (its shut-down syncs what is not synced yet). The
//           baseline, in the same run: the same number of bytes pushed over
//           one raw QUIC stream between two endpoints, its receiver writing
//           them to a file in the same folder and syncing it (fdatasync),
//           timed to the end of that sync. get_ratio is the get's rate over
//           that baseline's. The same raw stream whose receiver drops what it
//           reads is printed beside it (raw_mem_MBps, raw_mem_ratio): what
//           the network alone allows.
//           The same get over an in-memory pipe is printed too (the
//           provider's and the getter's code as they run over QUIC, timed to
//           the store's sync as well): what the protocol and the store cost
//           without the network.
//
// Usage: blob_bench [--size BYTES] [--dir FOLDER] [--rounds N] [--get-rounds N]
// (--rounds: import rounds, the best counts; --get-rounds: rounds of a get and
// the two raw streams, 3 by default; the medians count, and the ratios are the
// medians of the rounds' ratios)
// (--getter-from/--getter-port/--getter-hash: the getter child it starts itself)
// The last line is: import_MBps=… hash_MBps=… import_ratio=… get_MBps=… get_ratio=… raw_mem_ratio=…

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "bench/loopback_quic.hpp"
#include "platform/blobs/file_io.hpp"
#include "platform/blobs/net.hpp"
#include "platform/blobs/protocol.hpp"
#include "platform/blobs/transfer.hpp"
#include "platform/p2p/router.hpp"
#include "platform/runtime/runtime.hpp"

using namespace qf::blobs;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qf::bench::median;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double mbps(std::uint64_t bytes, double secs) { return secs > 0 ? static_cast<double>(bytes) / 1e6 / secs : 0; }


bool write_test_file(const fs::path& p, std::uint64_t size) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) {  // xorshift: incompressible, cheap
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(size - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<bool>(out);
}

// Plain BLAKE3 of a file read in 1 MiB blocks: the baseline.
Hash plain_hash(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(1 << 20);
  Blake3Hasher h;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.update(std::span(buf).first(static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.finalize();
}

// A bounded in-memory stream of whole writes, from the provider's side to the
// getter's, each side a task of its own. A side that waits blocks its worker
// thread: the runtime of the in-memory get has workers to spare for that.
class Pipe {
 public:
  void write(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return chunks_.size() < kMaxChunks; });
    // The buffers go round: fresh ones, freed on another thread, would grow the heap.
    std::vector<std::uint8_t> chunk;
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    }
    chunk.assign(bytes.begin(), bytes.end());
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // The next write as it lies, valid until the next call; empty at the end.
  std::span<const std::uint8_t> read_chunk() {
    std::unique_lock lock(mu_);
    if (lent_) {
      spare_.push_back(std::move(chunks_.front()));
      chunks_.pop_front();
      lent_ = false;
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return !chunks_.empty() || finished_; });
    if (chunks_.empty()) return {};
    lent_ = true;
    return chunks_.front();
  }

 private:
  static constexpr std::size_t kMaxChunks = 2;  // the one lent out and one more
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool lent_ = false;
  bool finished_ = false;
};

// The provider's end of the pipe, as a stream of transfer.hpp.
struct PipeSender {
  Pipe& pipe;
  qf::runtime::Task<qf::Result<void>> write_all(std::span<const std::uint8_t> bytes) {
    pipe.write(bytes);
    co_return qf::Result<void>();
  }
  qf::runtime::Task<qf::Result<void>> finish() {
    pipe.finish();
    co_return qf::Result<void>();
  }
};

// The getter's end: reads lend the pipe's chunks, as a QUIC stream lends its
// buffer. The request was handed to the provider already: writing it is a
// no-op.
struct PipeReceiver {
  Pipe& pipe;
  std::span<const std::uint8_t> rest;
  qf::runtime::Task<qf::Result<std::span<const std::uint8_t>>> read_chunk() {
    if (rest.empty()) rest = pipe.read_chunk();
    co_return std::exchange(rest, {});
  }
  qf::runtime::Task<qf::Result<std::size_t>> read(std::span<std::uint8_t> out) {
    if (rest.empty()) rest = pipe.read_chunk();
    const std::size_t n = std::min(out.size(), rest.size());
    std::memcpy(out.data(), rest.data(), n);
    rest = rest.subspan(n);
    co_return n;
  }
  qf::runtime::Task<qf::Result<void>> write_all(std::span<const std::uint8_t>) { co_return qf::Result<void>(); }
  qf::runtime::Task<qf::Result<void>> finish() { co_return qf::Result<void>(); }
};

long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

qf::runtime::Task<bool> quic_get(qf::p2p::Endpoint getter, qf::p2p::EndpointAddr provider,
                                 std::shared_ptr<Store> target, Hash hash, asio::any_io_executor ex) {
  auto connecting = getter.connect(provider, std::string(BLOB_PROTOCOL_ALPN));
  auto conn = co_await std::move(connecting);
  if (!conn) {
    std::fprintf(stderr, "connect failed: %s\n", conn.error().detailed().c_str());
    co_return false;
  }
  auto download = start_download(ex, *conn, target, GetRequest::blob(hash));
  bool done = false;
  for (;;) {
    auto receiving = download.next();
    auto item = co_await std::move(receiving);
    if (!item) break;
    if (auto* f = std::get_if<DownloadFailed>(&*item)) std::fprintf(stderr, "get failed: %s\n", f->error.detailed().c_str());
    done = done || std::holds_alternative<DownloadDone>(*item);
  }
  conn->close(0, "done");
  co_return done;
}

}  // namespace

// The getter's side, run as a child process so that its memory is its own:
// fetches `hash` from the provider at 127.0.0.1:`port` into a store in
// `target`, shuts the store down (which syncs what it wrote) and prints
// "get_seconds=… sync_seconds=… peak_rss_kib=…", the get's time including
// that of the shut-down.
int run_getter(const std::string& provider_id, int port, const std::string& hash_hex, const fs::path& target) {
  auto id = qf::p2p::PublicKey::parse(provider_id);
  auto hash = Hash::from_hex(hash_hex);
  if (!id || !hash) return 2;
  qf::runtime::Runtime rt(4, 4);
  auto store = Store::load(target);
  if (!store) return 2;
  qf::p2p::EndpointConfig gc;
  gc.relay_mode = qf::p2p::RelayMode::disabled();
  gc.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto ep = qf::p2p::Endpoint::bind(gc);
  if (!ep) return 2;
  qf::p2p::EndpointAddr to{*id, {}, {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(),
                                                             static_cast<unsigned short>(port))}};
  reset_peak_rss();
  const auto t = Clock::now();
  const bool got = rt.block_on(quic_get(*ep, to, *store, *hash, rt.executor()));
  if (!got || (*store)->entry_status(*hash).state != EntryState::Complete) return 1;
  const auto synced_from = Clock::now();
  if (!(*store)->shutdown()) return 1;
  const double secs = seconds_since(t);
  std::printf("get_seconds=%.6f sync_seconds=%.6f peak_rss_kib=%ld\n", secs, seconds_since(synced_from),
              peak_rss_kib());
  rt.block_on(ep->close());
  return 0;
}

int main(int argc, char** argv) {
  std::uint64_t size = 1ULL << 30;
  fs::path dir = fs::temp_directory_path() / "qf_blob_bench";
  int rounds = 2;
  int get_rounds = 3;
  std::string getter_from, getter_hash;
  int getter_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size") size = std::stoull(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--get-rounds") get_rounds = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--getter-from") getter_from = argv[i + 1];
    else if (a == "--getter-port") getter_port = std::stoi(argv[i + 1]);
    else if (a == "--getter-hash") getter_hash = argv[i + 1];
  }
  if (!getter_from.empty()) return run_getter(getter_from, getter_port, getter_hash, dir);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "input.bin";
  if (!write_test_file(file, size)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  plain_hash(file);  // the file now sits in the page cache for both contenders

  double best_hash = 0, best_import = 0;
  Hash expected;
  std::shared_ptr<Store> source;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    expected = plain_hash(file);
    const double hash_rate = mbps(size, seconds_since(t));
    best_hash = std::max(best_hash, hash_rate);

    source.reset();
    fs::remove_all(dir / "source");
    source = *Store::load(dir / "source");
    t = Clock::now();
    auto imported = source->import_file(file, ImportMode::TryReference, BlobFormat::Raw);
    const double secs = seconds_since(t);
    if (!imported || imported->tag.hash() != expected) {
      std::fprintf(stderr, "import failed or hash differs\n");
      return 1;
    }
    best_import = std::max(best_import, mbps(size, secs));
    std::printf("round %d: hash_MBps=%.0f import_MBps=%.0f\n", r + 1, hash_rate, mbps(size, secs));
  }

  // Get over an in-memory pipe: the provider's and the getter's code as they
  // run over a QUIC stream, each on a task of its own, timed until the
  // getter's store has synced what it wrote.
  auto target = *Store::load(dir / "target");
  Provider provider(source, {}, ProviderEventMask{});
  Pipe pipe;
  const auto request = encode_request(GetRequest::blob(expected));
  reset_peak_rss();
  const long rss_before = peak_rss_kib();
  auto t = Clock::now();
  bool ok = false;
  {
    qf::runtime::Runtime rt(4, 4);
    auto serving = qf::runtime::spawn(rt.executor(), [](Provider& provider, Pipe& pipe,
                                                         std::span<const std::uint8_t> request) -> qf::runtime::Task<void> {
      auto header = decode_request_header(request.first(kRequestHeaderSize));
      auto handling = provider.on_request(1, *header, request.subspan(kRequestHeaderSize));
      PipeSender stream{pipe};
      auto sending = send_handling(stream, handling);
      auto sent = co_await std::move(sending);
      if (!sent) pipe.finish();
    }(provider, pipe, request));
    ok = rt.block_on([](std::shared_ptr<Store> target, Pipe& pipe, Hash hash) -> qf::runtime::Task<bool> {
      PipeReceiver stream{pipe, {}};
      bool done = false;
      auto downloading = download(stream, target, GetRequest::blob(hash), [&done](DownloadItem item) {
        if (auto* f = std::get_if<DownloadFailed>(&item)) std::fprintf(stderr, "get failed: %s\n", f->error.detailed().c_str());
        done = done || std::holds_alternative<DownloadDone>(item);
      });
      co_await std::move(downloading);
      co_return done;
    }(target, pipe, expected));
    auto served = rt.block_on(serving.join());
    ok = ok && served.ok() && target->entry_status(expected).state == EntryState::Complete;
    ok = ok && target->shutdown().ok();
  }
  const double get_secs = seconds_since(t);
  const long rss_peak = peak_rss_kib();
  if (!ok) {
    std::fprintf(stderr, "get over the pipe failed\n");
    return 1;
  }
  std::printf("pipe_get_MBps=%.0f pipe_peak_rss_MiB=%.1f (both ends; before the get: %.1f)\n", mbps(size, get_secs),
              static_cast<double>(rss_peak) / 1024, static_cast<double>(rss_before) / 1024);

  // Get between two endpoints on loopback, into a fresh store, the getter
  // being a child process of its own; the raw streams run after each get, so
  // that a busy machine weighs on all alike.
  target.reset();
  const fs::path raw_file = dir / "raw_stream.bin";
  int raw_fd = -1;
  std::uint64_t raw_at = 0;
  const qf::bench::StreamSink to_disk{
      [&](std::span<const std::uint8_t> bytes) {
        if (!pwrite_all(raw_fd, raw_at, bytes)) return false;
        raw_at += bytes.size();
        return true;
      },
      [&] { return ::fdatasync(raw_fd) == 0; }};
  std::vector<double> get_rates, raw_rates, raw_mem_rates, ratios, mem_ratios;
  {
    qf::runtime::Runtime rt(4, 4);
    qf::p2p::EndpointConfig pc;
    pc.alpns = {std::string(BLOB_PROTOCOL_ALPN)};
    pc.relay_mode = qf::p2p::RelayMode::disabled();
    pc.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    auto provider_ep = *qf::p2p::Endpoint::bind(pc);
    const int port = provider_ep.bound_sockets().front().port();
    auto router = qf::p2p::Router::Builder(provider_ep)
                      .accept(std::string(BLOB_PROTOCOL_ALPN),
                              BlobProtocolHandler::create(source, std::nullopt, ProviderEventMask{}))
                      .spawn(rt.executor());
    const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --getter-from " +
                                provider_ep.id().to_string() + " --getter-port " + std::to_string(port) +
                                " --getter-hash " + expected.to_hex() + " --dir '" + (dir / "target").string() + "'";
    for (int r = 0; r < get_rounds; ++r) {
      fs::remove_all(dir / "target");
      FILE* child = ::popen(command.c_str(), "r");
      double secs = 0, sync_secs = 0;
      long peak_kib = 0;
      const int matched =
          child ? std::fscanf(child, "get_seconds=%lf sync_seconds=%lf peak_rss_kib=%ld", &secs, &sync_secs, &peak_kib)
                : 0;
      const int status = child ? ::pclose(child) : -1;
      if (matched != 3 || status != 0) {
        std::fprintf(stderr, "get over QUIC failed\n");
        return 1;
      }
      fs::remove_all(dir / "target");  // the raw stream's file gets the room the get had
      get_rates.push_back(mbps(size, secs));

      raw_fd = ::open(raw_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (raw_fd < 0) {
        std::fprintf(stderr, "cannot write %s\n", raw_file.c_str());
        return 1;
      }
      raw_at = 0;
      const auto raw = qf::bench::quic_run(size, std::nullopt, &to_disk);
      ::close(raw_fd);
      fs::remove(raw_file);
      raw_rates.push_back(mbps(size, raw.seconds));
      const auto raw_mem = qf::bench::quic_run(size);
      raw_mem_rates.push_back(mbps(size, raw_mem.seconds));
      ratios.push_back(get_rates.back() / raw_rates.back());
      mem_ratios.push_back(get_rates.back() / raw_mem_rates.back());
      std::printf("get round %d: quic_get_MBps=%.0f get_sync_s=%.3f getter_peak_rss_MiB=%.1f (the getter process "
                  "alone) raw_disk_MBps=%.0f raw_mem_MBps=%.0f ratio=%.2f mem_ratio=%.2f\n",
                  r + 1, get_rates.back(), sync_secs, static_cast<double>(peak_kib) / 1024, raw_rates.back(),
                  raw_mem_rates.back(), ratios.back(), mem_ratios.back());
      std::fflush(stdout);
    }
    auto stopped = rt.block_on(router.shutdown());
    (void)stopped;
  }
  const double get_rate = median(get_rates);
  std::printf("quic_get_MBps=%.0f raw_disk_MBps=%.0f raw_mem_MBps=%.0f (medians of %d)\n", get_rate,
              median(raw_rates), median(raw_mem_rates), get_rounds);

  source.reset();
  fs::remove_all(dir);
  std::printf("import_MBps=%.0f hash_MBps=%.0f import_ratio=%.2f get_MBps=%.0f get_ratio=%.2f raw_mem_ratio=%.2f\n",
              best_import, best_hash, best_hash > 0 ? best_import / best_hash : 0.0, get_rate, median(ratios),
              median(mem_ratios));
  return 0;
}
