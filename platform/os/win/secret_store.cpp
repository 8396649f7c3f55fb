// The Credential Manager of the current user (generic credentials, "QuillFerry/<name>").
#include "platform/os/secret_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <string>

namespace qf::os {
namespace {

// Builds the credential's key, so "account_token" becomes "QuillFerry/account_token". The cast
// through unsigned char keeps a byte above 0x7F from being sign-extended where char is signed.
std::wstring target(std::string_view name) {
  std::wstring out = L"QuillFerry/";
  for (char c : name) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// Reads the thread's last error, so call it before another API call can replace that value.
qf::Error failure(const char* what) {
  return qf::Error(std::string("Protected storage is not available: ") + what + " failed with error " +
                   std::to_string(GetLastError()));
}

}  // namespace

qf::Result<std::optional<std::string>> read_secret(std::string_view name) {
  if (!is_known_secret_name(name)) return qf::Error("Unknown secret name: " + std::string(name));
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target(name).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    // A missing credential is a normal answer, an empty optional, and not a failure.
    if (GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>();
    return failure("CredReadW");
  }
  // The blob has no terminator, so its length comes from CredentialBlobSize. The copy must be made
  // before CredFree releases the memory.
  std::string value(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  CredFree(credential);
  return std::optional<std::string>(std::move(value));
}

qf::Result<void> write_secret(std::string_view name, std::string_view value) {
  if (!is_known_secret_name(name)) return qf::Error("Unknown secret name: " + std::string(name));
  // The structure takes non-const pointers, hence these local copies, which must stay alive until
  // CredWriteW returns.
  std::wstring key = target(name);
  std::string blob(value);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = key.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&credential, 0)) return failure("CredWriteW");
  return {};
}

qf::Result<void> delete_secret(std::string_view name) {
  if (!is_known_secret_name(name)) return qf::Error("Unknown secret name: " + std::string(name));
  // Deleting a name that isn't stored counts as done, so repeating a delete succeeds.
  if (!CredDeleteW(target(name).c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND) {
    return failure("CredDeleteW");
  }
  return {};
}

}  // namespace qf::os
