// Blob layer benchmark.
//
//   import: importing a file into a store (mode try-reference: hashing the tree
//           and writing its outboard) against plain BLAKE3 hashing of the same
//           file read in 1 MiB blocks, in the same run.
//   get:    fetching that blob from one store into another. Until the QUIC layer
//           is wired in, the two ends talk over an in-memory pipe, which shows
//           what the protocol itself costs; get_ratio against a raw QUIC stream
//           is printed as "na".
//
// Usage: blob_bench [--size BYTES] [--dir FOLDER] [--rounds N]
// The last line is: import_MBps=… hash_MBps=… import_ratio=… get_MBps=… get_ratio=…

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

#include "platform/blobs/protocol.hpp"

using namespace qf::blobs;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// A bounded in-memory stream between the provider thread and the getter.
class Pipe {
 public:
  void write(std::vector<std::uint8_t> bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return chunks_.size() < kMaxChunks; });
    chunks_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Fills `out` completely; false when the stream ended first.
  bool read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    std::unique_lock lock(mu_);
    while (done < out.size()) {
      cv_.wait(lock, [&] { return !chunks_.empty() || finished_; });
      if (chunks_.empty()) return false;
      auto& front = chunks_.front();
      const std::size_t n = std::min(out.size() - done, front.size() - offset_);
      std::memcpy(out.data() + done, front.data() + offset_, n);
      done += n;
      offset_ += n;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
        cv_.notify_all();
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kMaxChunks = 16;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t offset_ = 0;
  bool finished_ = false;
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

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 1ULL << 30;
  fs::path dir = fs::temp_directory_path() / "qf_blob_bench";
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size") size = std::stoull(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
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

  // Get over an in-memory pipe: provider and getter on two threads.
  auto target = *Store::load(dir / "target");
  Provider provider(source, {}, ProviderEventMask{});
  Pipe pipe;
  const auto request = encode_request(GetRequest::blob(expected));
  reset_peak_rss();
  const long rss_before = peak_rss_kib();
  auto t = Clock::now();
  std::thread serving([&] {
    auto header = decode_request_header(std::span(request).first(kRequestHeaderSize));
    auto handling = provider.on_request(1, *header, std::span(request).subspan(kRequestHeaderSize));
    if (!handling.reply.empty()) pipe.write(handling.reply);
    while (handling.response) {
      std::vector<std::uint8_t> out;
      auto more = handling.response->next(out);
      if (!more) break;
      if (!out.empty()) pipe.write(std::move(out));
      if (!*more) break;
    }
    pipe.finish();
  });
  GetDecoder decoder(target, GetRequest::blob(expected));
  std::vector<std::uint8_t> buf(kGroupSize);
  bool ok = true;
  while (std::size_t want = decoder.wanted()) {
    if (!pipe.read_exact(std::span(buf).first(want)) || !decoder.consume(std::span(buf).first(want))) {
      ok = false;
      break;
    }
  }
  serving.join();
  const double get_secs = seconds_since(t);
  const long rss_peak = peak_rss_kib();
  if (!ok || !decoder.done() || target->entry_status(expected).state != EntryState::Complete) {
    std::fprintf(stderr, "get over the pipe failed\n");
    return 1;
  }
  std::printf("pipe_get_MBps=%.0f getter_peak_rss_MiB=%.1f (before the get: %.1f)\n", mbps(size, get_secs),
              static_cast<double>(rss_peak) / 1024, static_cast<double>(rss_before) / 1024);

  target.reset();
  source.reset();
  fs::remove_all(dir);
  std::printf("import_MBps=%.0f hash_MBps=%.0f import_ratio=%.2f get_MBps=na get_ratio=na\n", best_import, best_hash,
              best_hash > 0 ? best_import / best_hash : 0.0);
  return 0;
}
