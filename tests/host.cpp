/*
 * Gives the export-level tests what a plugin host provides. Module loads the library under test
 * and looks up its exports. Free and Size release and measure the blocks it hands out: through
 * kernel32 on Windows, or through the module's own LocalFree and LocalSize exports elsewhere.
 * OpenHandleCount and LiveBlockCount count open handles and heap blocks, so a test can compare the
 * counts before and after a call. The helpers for folders, paths, files and FIFOs put fixtures
 * where both the test and the module can reach them. HostFile holds a real open handle for calls
 * that take one.
 */
#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#endif

#ifndef PAK_TEST_TMPDIR
#error "PAK_TEST_TMPDIR must name a folder for test files"
#endif

namespace {

#ifdef _WIN32
// Turns an absolute POSIX path into the path Wine shows for it on drive Z: "/tmp/a/b.pak" becomes
// "Z:\tmp\a\b.pak". A relative path only has its slashes turned around.
std::string WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}
#endif

}  // namespace

Module::Module(const std::string& path) {
#ifdef _WIN32
  handle_ = reinterpret_cast<void*>(LoadLibraryA(WindowsPath(path).c_str()));
#else
  // RTLD_NOW resolves every symbol at load time, so a missing import fails here rather than in
  // mid-test. RTLD_LOCAL keeps the module's symbols out of the global namespace.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ != nullptr) {
    // Natively the module brings its own LocalFree and LocalSize. They are looked up only when the
    // load succeeded, and free_ and size_ stay null otherwise.
    free_ = reinterpret_cast<FreeFn>(dlsym(handle_, "LocalFree"));
    size_ = reinterpret_cast<SizeFn>(dlsym(handle_, "LocalSize"));
  }
#endif
}

Module::~Module() {
  if (handle_ == nullptr) return;
#ifdef _WIN32
  FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

void* Module::Symbol(const char* name) const {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}

// A null block is ignored on both platforms, so a test may free a block variable that was never
// filled.
void Module::Free(HostBlock block) const {
  if (block == nullptr) return;
#ifdef _WIN32
  LocalFree(reinterpret_cast<HLOCAL>(block));
#else
  free_(block);
#endif
}

std::size_t Module::Size(HostBlock block) const {
#ifdef _WIN32
  return LocalSize(reinterpret_cast<HLOCAL>(block));
#else
  return size_(block);
#endif
}

int OpenHandleCount() {
#ifdef _WIN32
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return static_cast<int>(count);
#else
  int count = 0;
  // The count includes the descriptor that this directory listing opens for itself. It is the same
  // on every call, so a difference between two counts is not affected.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
#endif
}

// The module argument is used only natively; on Windows the count covers the whole process heap.
long LiveBlockCount([[maybe_unused]] const Module& module) {
#ifdef _WIN32
  HANDLE heap = GetProcessHeap();
  long busy = 0;
  // HeapLock keeps other threads from changing the heap while HeapWalk steps through it. Starting
  // with lpData set to null begins the walk at the first entry.
  HeapLock(heap);
  PROCESS_HEAP_ENTRY entry;
  entry.lpData = nullptr;
  while (HeapWalk(heap, &entry)) {
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) ++busy;
  }
  HeapUnlock(heap);
  return busy;
#else
  const auto count = module.Get<long (*)()>("PakLiveLocalBlocks");
  // -1 means that no count is available, because the module lacks the export. No real count can be
  // negative.
  return count == nullptr ? -1 : count();
#endif
}

std::string TestFolder(const std::string& name) {
  // PAK_TEST_TMPDIR in the environment (the Windows stage's own folder)
  // wins over the build's.
  const char* base = std::getenv("PAK_TEST_TMPDIR");
  // An environment value is used only when it is set and not empty. An empty PAK_TEST_TMPDIR falls
  // back to the folder set at build time.
  const std::filesystem::path folder =
      std::filesystem::path(base != nullptr && *base != '\0' ? base : PAK_TEST_TMPDIR) / name;
  // Removing the folder first means each test starts empty, even after an earlier run failed
  // halfway through.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder.string();
}

std::string HostPath(const std::string& folder, const std::string& leaf) {
  const std::string path = folder + "/" + leaf;
#ifdef _WIN32
  return WindowsPath(path);
#else
  return path;
#endif
}

void WriteFileBytes(const std::string& hostPath, const std::vector<std::uint8_t>& bytes) {
  // trunc makes the file hold exactly these bytes, even when an earlier file at the same path was
  // longer.
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

#ifndef _WIN32
bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

bool ReturnsBesideFifo(const std::string& fifoPath, const std::function<void()>& call) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The worker captures call and done by reference. The join below comes before the return, so
  // both outlive the thread.
  std::thread worker([&] {
    call();
    done.set_value();
  });
  const bool returned = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  int reader = -1;
  if (!returned) {
    // The reader stays open until the call has ended, so that what a
    // released writer writes (a few bytes) goes into the pipe and never
    // meets a closed end. A writer comes and goes again for every further
    // open that blocks.
    reader = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Each pass opens a writer and closes it at once, then waits up to 100 ms. A call that opens
    // the FIFO again and blocks is released by the next pass.
    do {
      const int writer = open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    } while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  worker.join();
  if (reader >= 0) close(reader);
  return returned;
}
#endif

std::vector<std::uint8_t> ReadFileBytes(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  // A missing or unreadable file gives an empty vector, the same as an empty file.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& hostPath) {
  // A file counts as existing only when it can be opened for reading. A file without read
  // permission reports false.
  std::FILE* file = std::fopen(hostPath.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

HostFile::HostFile(const std::string& hostPath) {
#ifdef _WIN32
  HANDLE handle = CreateFileA(hostPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is mapped to -1, the same failure value that open returns, so Open and
  // the destructor need one test only.
  handle_ = handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
#else
  handle_ = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

HostFile::~HostFile() {
  if (handle_ == -1) return;
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
  close(static_cast<int>(handle_));
#endif
}

bool HostFile::Open() const { return handle_ != -1; }

SpiHandleOrBlock HostFile::Handle() const { return static_cast<SpiHandleOrBlock>(handle_); }

void HostFile::Seek(std::int64_t position) {
#ifdef _WIN32
  // On Windows the position goes through as a LONG with no high part.
  SetFilePointer(reinterpret_cast<HANDLE>(handle_), static_cast<LONG>(position), nullptr, FILE_BEGIN);
#else
  lseek(static_cast<int>(handle_), position, SEEK_SET);
#endif
}

std::int64_t HostFile::Position() const {
#ifdef _WIN32
  // Without a high-part pointer, SetFilePointer returns only the low 32 bits of the position.
  return SetFilePointer(reinterpret_cast<HANDLE>(handle_), 0, nullptr, FILE_CURRENT);
#else
  return lseek(static_cast<int>(handle_), 0, SEEK_CUR);
#endif
}
