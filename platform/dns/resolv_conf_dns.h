// SystemDns on resolv.conf. Before the first change the original file is kept in a backup
// beside the debug log, so that a later run can give it back after a crash; the file itself
// is rewritten in place, because network namespaces bind-mount it and a rename cannot replace
// it there. The marker on our first line says who changed it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/dns/system_dns.h"

namespace platform::dns {

class ResolvConfDns : public SystemDns {
 public:
  // `backupDir`: where the original is kept across runs (the folder of the host's debug log).
  ResolvConfDns(std::string backupDir, std::string resolvConfPath = "/etc/resolv.conf",
                LogFn log = nullptr);

  bool SetAdapterDns(const std::string& adapter, const std::vector<std::string>& servers,
                     std::string* err) override;
  bool ClearAdapterDns(const std::string& adapter, std::string* err) override;
  int InstallSplitRedirect(const std::string& relayAddress, std::string* err) override;
  int ClearSplitRedirect(std::string* err) override;
  void DisableSmartNameResolution() override;
  void FlushCache() override;
  std::string Target() const override { return path_; }

  std::string BackupPath() const;
  const std::string& ResolvConfPath() const { return path_; }

 private:
  // Writes our file for `owner`; `already` is set when `owner` holds the file already.
  bool ApplyLocked(const std::string& owner, const std::vector<std::string>& servers,
                   bool* already, std::string* err);
  bool RestoreLocked(const std::string& owner, std::string* err);
  void Log(const std::string& line) const;

  std::string backup_dir_;
  std::string path_;
  LogFn log_;
  std::mutex mu_;
};

}  // namespace platform::dns
