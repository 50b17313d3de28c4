/*
 * Stands in for the host kernel in tests: while a TestKernel lives, its static functions are the
 * installed host services, working on files held in memory or read from disk. Each service finds
 * the instance through current_, takes its mutex, does the work and appends a KernelCall, whether
 * it succeeded or not. Tests add files and set faults such as a failing allocation or a capped
 * read, run the code under test, then examine the calls and what is still allocated or open.
 * Queries return copies made under the same mutex.
 */
#include "tests/support/test_kernel.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mirl::test {

// The services are plain function pointers with no instance argument, so this is how they reach
// the kernel's state.
TestKernel* TestKernel::current_ = nullptr;

const HostKernelServices TestKernel::kServices = {
    &TestKernel::allocate, &TestKernel::release, &TestKernel::open,         &TestKernel::read,
    &TestKernel::seek,     &TestKernel::close,   &TestKernel::createPalette};

const char* callKindName(CallKind kind) {
  switch (kind) {
    case CallKind::Allocate:
      return "allocate";
    case CallKind::Free:
      return "free";
    case CallKind::Open:
      return "open";
    case CallKind::Read:
      return "read";
    case CallKind::Seek:
      return "seek";
    case CallKind::Close:
      return "close";
    case CallKind::CreatePalette:
      return "create palette";
  }
  return "?";
}

TestKernel::TestKernel() {
  // Set before the services are installed, since each of them dereferences current_.
  current_ = this;
  previous_ = hkInstallServices(&kServices);
}

TestKernel::~TestKernel() {
  // Blocks the code under test never released are freed here, so a leak shows in
  // outstandingBlocks() only while the kernel lives.
  for (auto& [block, size] : blocks_) std::free(const_cast<void*>(block));
  hkInstallServices(previous_);
  current_ = nullptr;
}

void TestKernel::addFile(const std::string& name, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  files_[name] = std::move(bytes);
}

HostFile TestKernel::hostOpen(const std::string& name) {
  return hkOpen(name.c_str(), HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
}

void TestKernel::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<KernelCall> TestKernel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<KernelCall> TestKernel::callsOf(CallKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<KernelCall> out;
  for (const auto& c : calls_) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

int TestKernel::outstandingBlocks() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(blocks_.size());
}

int TestKernel::outstandingFiles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

// One line per call in order of arrival; an allocation of 24 bytes that succeeds reads
// "allocate(24, 0, 0) -> 1".
std::string TestKernel::log() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  for (const auto& c : calls_) {
    out << callKindName(c.kind) << '(' << c.arg1 << ", " << c.arg2 << ", " << c.arg3 << ") -> "
        << c.result;
    if (!c.name.empty()) out << " [" << c.name << ']';
    out << '\n';
  }
  return out.str();
}

void* TestKernel::allocate(int32_t size) {
  TestKernel& k = *current_;
  std::lock_guard lock(k.mutex_);
  // Counted before the test for failure, so refused requests count too, and only the one whose
  // number equals failAllocation_ is made to fail.
  ++k.allocations_;
  void* block = nullptr;
  if (k.allocations_ != k.failAllocation_ && size >= 0) {
    // malloc(0) may return null, which would look like a failure, so an empty request gets one
    // byte; its recorded size stays 0.
    block = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
    // Contents of a new block are not to be relied on: make reliance visible.
    if (block != nullptr) std::memset(block, 0xA5, size == 0 ? 1 : static_cast<size_t>(size));
  }
  if (block != nullptr) k.blocks_[block] = size;
  k.calls_.push_back({CallKind::Allocate, size, 0, 0, block != nullptr, block, {}, {}});
  return block;
}

void TestKernel::release(void* block) {
  TestKernel& k = *current_;
  std::lock_guard lock(k.mutex_);
  auto it = k.blocks_.find(block);
  // A block not on record, such as null or one already released, is only counted and never reaches
  // std::free.
  if (it == k.blocks_.end()) {
    ++k.badFrees_;
  } else {
    k.blocks_.erase(it);
    std::free(block);
  }
  k.calls_.push_back({CallKind::Free, 0, 0, 0, 0, block, {}, {}});
}

HostFile TestKernel::open(const char* name, int32_t access, int32_t permission) {
  TestKernel& k = *current_;
  std::lock_guard lock(k.mutex_);
  HostFile handle = -1;
  std::string fileName = name != nullptr ? name : "";
  if (!k.failOpen_ && name != nullptr) {
    // A file added in memory hides one of the same name on disk. The handle gets its own copy of
    // the bytes, so a later addFile does not change what it reads.
    auto it = k.files_.find(fileName);
    if (it != k.files_.end()) {
      handle = k.nextHandle_++;
      k.open_[handle].bytes = it->second;
    } else {
      std::ifstream in(fileName, std::ios::binary);
      if (in) {
        handle = k.nextHandle_++;
        k.open_[handle].bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
    }
  }
  k.calls_.push_back({CallKind::Open, access, permission, 0, handle, nullptr, fileName, {}});
  return handle;
}

int32_t TestKernel::read(HostFile file, void* destination, int32_t count) {
  TestKernel& k = *current_;
  std::lock_guard lock(k.mutex_);
  ++k.reads_;
  int32_t got = 0;
  // Stays -1 in the record when the handle is not open or count is not positive.
  int64_t before = -1;
  auto it = k.open_.find(file);
  if (it != k.open_.end() && count > 0) {
    OpenFile& f = it->second;
    before = static_cast<int64_t>(f.position);
    // A seek may leave the position beyond the end; the comparison then gives 0 where the
    // subtraction would wrap.
    size_t left = f.bytes.size() > f.position ? f.bytes.size() - f.position : 0;
    size_t n = std::min(left, static_cast<size_t>(count));
    // Caps are keyed by the number of the read call across all files. With 100 bytes left, a count
    // of 64 and a cap of 10, 10 bytes are delivered.
    auto cap = k.readCaps_.find(k.reads_);
    if (cap != k.readCaps_.end()) n = std::min(n, static_cast<size_t>(std::max(0, cap->second)));
    if (n > 0) std::memcpy(destination, f.bytes.data() + f.position, n);
    f.position += n;
    got = static_cast<int32_t>(n);
    // Only reads at the end of the data count as empty, not those a cap cut to 0. With fillFrom_ 2
    // and emptyReads_ at 0, the first leaves the destination alone; the second and later ones
    // overwrite it yet still return 0.
    if (n == 0 && left == 0 && k.fillFrom_ > 0 && ++k.emptyReads_ >= k.fillFrom_) {
      std::memset(destination, k.fillByte_, static_cast<size_t>(count));
    }
  }
  k.calls_.push_back({CallKind::Read, file, count, before, got, destination, {}, {}});
  return got;
}

int32_t TestKernel::seek(HostFile file, int32_t offset, int32_t origin) {
  TestKernel& k = *current_;
  std::lock_guard lock(k.mutex_);
  int32_t result = -1;
  auto it = k.open_.find(file);
  // Other origins and negative offsets return -1 and leave the position as it was.
  if (it != k.open_.end() && origin == HK_SEEK_SET && offset >= 0) {
    it->second.position = static_cast<size_t>(offset);
    result = offset;
  }
  k.calls_.push_back({CallKind::Seek, file, offset, origin, result, nullptr, {}, {}});
  return result;
}

int32_t TestKernel::close(HostFile file) {
  TestKernel& k = *current_;
  std::lock_guard lock(k.mutex_);
  // Closing a handle twice gives -1 the second time, as open never hands out a number again.
  int32_t result = k.open_.erase(file) == 1 ? 0 : -1;
  k.calls_.push_back({CallKind::Close, file, 0, 0, result, nullptr, {}, {}});
  return result;
}

HostPalette TestKernel::createPalette(const HostPaletteEntry* entries, int32_t size) {
  TestKernel& k = *current_;
  std::lock_guard lock(k.mutex_);
  HostPalette value = hkPosixServices()->createPalette(entries, size);
  std::vector<uint8_t> bytes(8);
  // Eight bytes are copied whatever size says, so entries must be null or point to at least that
  // many; null is recorded as eight zeros.
  if (entries != nullptr) std::memcpy(bytes.data(), entries, 8);
  k.calls_.push_back({CallKind::CreatePalette,
                      0,
                      size,
                      0,
                      static_cast<int64_t>(value),
                      entries,
                      {},
                      std::move(bytes)});
  return value;
}

}  // namespace mirl::test
