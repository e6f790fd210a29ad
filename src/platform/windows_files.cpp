// Windows side of the platform layer: the real Winsock, file API and COM
// string support, so the layer stays thin here. The host process has called
// WSAStartup; the library never does.
// Local files, folders, time and text here; the sockets are in
// windows_sockets.cpp.
#ifdef _WIN32

#include "platform/platform.h"

#include <comdef.h>  // _com_error
#include <oleauto.h> // SysAllocString, SysFreeString
#include <time.h>    // _time64

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

namespace ddms {
namespace platform {
namespace {

thread_local int tLastSystemError = 0;

// The conversion failures of the COM support library's string helpers, as
// the exception they throw.
[[noreturn]] void throwConversionFailure(HRESULT code) { throw _com_error(code); }

}  // namespace

// ---- files ----

struct File {
  HANDLE handle;
};

File* openFileForReading(const wchar_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    tLastSystemError = static_cast<int>(GetLastError());
    return nullptr;
  }
  File* f = new (std::nothrow) File{h};
  if (!f) {
    CloseHandle(h);
    tLastSystemError = ERROR_NOT_ENOUGH_MEMORY;
  }
  return f;
}

bool fileSize(File* f, uint64_t* size, bool* untilEnd) {
  *untilEnd = false;
  if (GetFileType(f->handle) != FILE_TYPE_DISK) {
    tLastSystemError = ERROR_INVALID_FUNCTION;  // a pipe or device has no size
    return false;
  }
  DWORD high = 0;
  SetLastError(0);
  const DWORD low = GetFileSize(f->handle, &high);
  // INVALID_FILE_SIZE is also the low half of a real size; only the error
  // number tells the two apart.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    tLastSystemError = static_cast<int>(GetLastError());
    return false;
  }
  *size = (static_cast<uint64_t>(high) << 32) | low;
  return true;
}

long readFile(File* f, void* buffer, uint32_t length) {
  DWORD got = 0;
  if (!ReadFile(f->handle, buffer, length, &got, nullptr)) {
    tLastSystemError = static_cast<int>(GetLastError());
    return -1;
  }
  return static_cast<long>(got);
}

void closeFile(File* f) {
  if (!f) return;
  CloseHandle(f->handle);
  delete f;
}

int lastSystemError() { return tLastSystemError; }

namespace {

bool failWin() {
  tLastSystemError = static_cast<int>(GetLastError());
  return false;
}

bool widePath(const std::string& path, std::wstring* out) {
  if (utf8ToWide(path.c_str(), out)) return true;
  tLastSystemError = ERROR_INVALID_NAME;
  return false;
}

// 100 ns ticks since 1601 and seconds since 1970.
constexpr int64_t kEpochDelta = 11644473600LL;
int64_t unixFromFileTime(const FILETIME& t) {
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return ticks / 10000000 - kEpochDelta;
}
FILETIME fileTimeFromUnix(int64_t seconds) {
  const uint64_t ticks = static_cast<uint64_t>((seconds + kEpochDelta) * 10000000);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

LocalInfo infoOf(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written, bool follow) {
  LocalInfo i;
  if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    i.type = LocalType::Symlink;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    i.type = LocalType::Directory;
  else
    i.type = LocalType::Regular;
  i.size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  i.mode = i.type == LocalType::Directory ? 0755 : (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  i.mtime = unixFromFileTime(written);
  return i;
}

}  // namespace

namespace {

// What is at wide path W (a missing file is a LocalInfo of its own, not a
// failure).
bool wideInfo(const std::wstring& w, bool follow, LocalInfo* info) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &a)) {
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return failWin();
    *info = LocalInfo();
    return true;
  }
  *info = infoOf(a.dwFileAttributes, a.nFileSizeHigh, a.nFileSizeLow, a.ftLastWriteTime, follow);
  return true;
}

}  // namespace

bool localInfo(const std::string& path, bool follow, LocalInfo* info) {
  std::wstring w;
  return widePath(path, &w) && wideInfo(w, follow, info);
}

File* openRegularFile(const std::string& path, LocalInfo* info) {
  std::wstring w;
  if (!widePath(path, &w)) return nullptr;
  // Folders cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so they
  // fail here with ERROR_ACCESS_DENIED; pipes and devices are told by type.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failWin();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &bi) ||
      (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    tLastSystemError = ERROR_INVALID_FUNCTION;
    return nullptr;
  }
  File* f = new (std::nothrow) File{h};
  if (!f) {
    CloseHandle(h);
    tLastSystemError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  *info = infoOf(bi.dwFileAttributes, bi.nFileSizeHigh, bi.nFileSizeLow, bi.ftLastWriteTime, true);
  return f;
}

namespace {
// Opens `path` for writing with the CreateFileW disposition given; with
// `plainOnly`, only a disk file that is neither a link nor one of several
// hard links is kept. nullptr on failure.
// A security descriptor whose access list grants the process's user alone
// full access and takes nothing from the folder (protected): what mode 0600
// means here. ok() is false when the user could not be found out.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got = size && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD aclSize = DWORD(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    acl_.resize(aclSize);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    ok_ = InitializeAcl(acl, aclSize, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
          InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) &&
          SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_ = {sizeof attributes_, &sd_, FALSE};
  }
  bool ok() const { return ok_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER, which holds the SID
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
  bool ok_ = false;
};

File* openForWritingW(const std::wstring& w, DWORD disposition, bool plainOnly,
                      SECURITY_ATTRIBUTES* security = nullptr) {
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, security, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | (plainOnly ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failWin();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (plainOnly && (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &bi) ||
                    (bi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
                    bi.nNumberOfLinks != 1)) {
    CloseHandle(h);
    tLastSystemError = ERROR_INVALID_FUNCTION;
    return nullptr;
  }
  File* f = new (std::nothrow) File{h};
  if (!f) {
    CloseHandle(h);
    tLastSystemError = ERROR_NOT_ENOUGH_MEMORY;
  }
  return f;
}

File* openForWriting(const std::string& path, DWORD disposition, bool plainOnly) {
  std::wstring w;
  if (!widePath(path, &w)) return nullptr;
  return openForWritingW(w, disposition, plainOnly);
}
}  // namespace

File* createFile(const std::string& path, uint32_t mode) {
  if (mode == 0 || (mode & 077)) return openForWriting(path, CREATE_ALWAYS, false);
  // For the owner alone (a private key): a new file gets an access list of
  // the user's alone; one already there is made anew, as its list would
  // otherwise stay.
  OwnerOnly owner;
  if (!owner.ok()) {
    failWin();
    return nullptr;
  }
  std::wstring w;
  if (!widePath(path, &w)) return nullptr;
  if (!DeleteFileW(w.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    failWin();
    return nullptr;
  }
  return openForWritingW(w, CREATE_NEW, false, owner.attributes());
}

File* overwriteFile(const std::string& path) { return openForWriting(path, OPEN_EXISTING, true); }

bool endFile(File* f, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(f->handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(f->handle)) return failWin();
  return true;
}

bool writeFile(File* f, const void* data, uint32_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    DWORD done = 0;
    if (!WriteFile(f->handle, p, length, &done, nullptr)) return failWin();
    if (done == 0) {
      tLastSystemError = ERROR_WRITE_FAULT;
      return false;
    }
    p += done;
    length -= done;
  }
  return true;
}

bool setFileTime(File* f, int64_t mtime) {
  const FILETIME t = fileTimeFromUnix(mtime);
  return SetFileTime(f->handle, nullptr, &t, &t) || failWin();
}

bool setFileMode(File* f, uint32_t mode) {
  // Only "read-only" exists here; it is set when no one may write.
  FILE_BASIC_INFO b;
  if (!GetFileInformationByHandleEx(f->handle, FileBasicInfo, &b, sizeof b)) return failWin();
  if (mode & 0222)
    b.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    b.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (b.FileAttributes == 0) b.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(f->handle, FileBasicInfo, &b, sizeof b) || failWin();
}

bool removeFile(const std::string& path) {
  std::wstring w;
  if (!widePath(path, &w)) return false;
  if (DeleteFileW(w.c_str())) return true;
  const DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || failWin();
}

bool replaceFile(const std::string& from, const std::string& to) {
  std::wstring f, t;
  if (!widePath(from, &f) || !widePath(to, &t)) return false;
  return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING) || failWin();
}

bool makeDirectory(const std::string& path) {
  std::wstring w;
  if (!widePath(path, &w)) return false;
  if (CreateDirectoryW(w.c_str(), nullptr)) return true;
  const DWORD e = GetLastError();
  const DWORD a = GetFileAttributesW(w.c_str());
  if (e == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return true;
  tLastSystemError = static_cast<int>(e);
  return false;
}

bool listDirectory(const std::string& path, std::vector<std::string>* names) {
  std::wstring w;
  if (!widePath(path, &w)) return false;
  w += L"\\*";
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(w.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return failWin();
  names->clear();
  do {
    if (std::wcscmp(d.cFileName, L".") == 0 || std::wcscmp(d.cFileName, L"..") == 0) continue;
    std::string name;
    if (wideToUtf8(d.cFileName, &name)) names->push_back(name);
  } while (FindNextFileW(h, &d));
  const DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    tLastSystemError = static_cast<int>(e);
    return false;
  }
  return true;
}

bool readSymlink(const std::string&, std::string*) {
  tLastSystemError = ERROR_NOT_SUPPORTED;
  return false;
}

// ---- folders that files are made in ----
//
// Without a handle-relative create in the Win32 API, a folder is its path
// and every name made in it is checked for a reparse point (a symlink or a
// junction) first; the opens that write never follow one either.

struct Folder {
  std::wstring path;
};

bool windowsFileNames() { return true; }

namespace {
bool childPath(Folder* folder, const std::string& name, std::wstring* out) {
  std::wstring w;
  if (!widePath(name, &w)) return false;
  *out = folder->path + L"\\" + w;
  return true;
}

// A folder at `w` that is no reparse point, or nullptr with the reason.
Folder* folderAt(const std::wstring& w, bool refuseLink) {
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    tLastSystemError = e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : static_cast<int>(e);
    return nullptr;
  }
  if (refuseLink && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    tLastSystemError = kLinkInTheWay;
    return nullptr;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    tLastSystemError = ERROR_DIRECTORY;
    return nullptr;
  }
  Folder* f = new (std::nothrow) Folder{w};
  if (!f) tLastSystemError = ERROR_NOT_ENOUGH_MEMORY;
  return f;
}

bool isReparsePoint(const std::wstring& w) {
  const DWORD a = GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}
}  // namespace

Folder* openFolder(const std::string& path) {
  std::wstring w;
  if (!widePath(path, &w)) return nullptr;
  while (w.size() > 1 && (w.back() == L'/' || w.back() == L'\\') && w[w.size() - 2] != L':') w.pop_back();
  return folderAt(w, false);
}

Folder* openSubfolder(Folder* parent, const std::string& name, bool create) {
  std::wstring w;
  if (!childPath(parent, name, &w)) return nullptr;
  if (create && !CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    failWin();
    return nullptr;
  }
  return folderAt(w, true);
}

void closeFolder(Folder* folder) { delete folder; }

bool localInfoAt(Folder* folder, const std::string& name, LocalInfo* info) {
  std::wstring w;
  return childPath(folder, name, &w) && wideInfo(w, false, info);
}

File* createFileAt(Folder* folder, const std::string& name, uint32_t) {
  std::wstring w;
  if (!childPath(folder, name, &w)) return nullptr;
  if (isReparsePoint(w)) {
    tLastSystemError = kLinkInTheWay;
    return nullptr;
  }
  return openForWritingW(w, CREATE_ALWAYS, false);
}

File* overwriteFileAt(Folder* folder, const std::string& name) {
  std::wstring w;
  if (!childPath(folder, name, &w)) return nullptr;
  return openForWritingW(w, OPEN_EXISTING, true);
}

bool removeFileAt(Folder* folder, const std::string& name) {
  std::wstring w;
  if (!childPath(folder, name, &w)) return false;
  if (DeleteFileW(w.c_str())) return true;
  const DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || failWin();
}

bool replaceFileAt(Folder* folder, const std::string& from, const std::string& to) {
  std::wstring f, t;
  if (!childPath(folder, from, &f) || !childPath(folder, to, &t)) return false;
  return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING) || failWin();
}

// ---- time and text ----

void sleepMs(int milliseconds) {
  if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

int64_t unixTime() { return static_cast<int64_t>(_time64(nullptr)); }

uint32_t processId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

std::string homeDirectory() {
  const char* home = std::getenv("USERPROFILE");
  return home ? home : "";
}

std::string userAtHost() {
  const char* user = std::getenv("USERNAME");
  const char* host = std::getenv("COMPUTERNAME");
  return std::string(user && *user ? user : "unknown") + "@" + (host && *host ? host : "unknown");
}

bool devicePathToUtf8(const wchar_t* path, std::string* out) {
  if (!path) throwConversionFailure(E_INVALIDARG);
  bool converted;
  try {
    converted = wideToUtf8(path, out);
  } catch (const std::bad_alloc&) {
    throwConversionFailure(E_OUTOFMEMORY);
  }
  if (!converted) throwConversionFailure(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
  return true;
}

WideText::WideText(const char* utf8) : text_(nullptr) {
  std::wstring wide;
  bool converted;
  try {
    converted = utf8ToWide(utf8, &wide);
  } catch (const std::bad_alloc&) {
    throwConversionFailure(E_OUTOFMEMORY);
  }
  if (!converted) throwConversionFailure(utf8 ? HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) : E_INVALIDARG);
  text_ = SysAllocString(wide.c_str());
  if (!text_) throwConversionFailure(E_OUTOFMEMORY);
}

WideText::~WideText() { SysFreeString(text_); }

}  // namespace platform
}  // namespace ddms

#endif  // _WIN32
