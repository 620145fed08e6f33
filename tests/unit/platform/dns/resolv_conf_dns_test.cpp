/*
 * Runs the resolv.conf editor on a file in a temporary folder and checks that each change can be
 * undone exactly. Setting adapter DNS or the split redirect saves the original as a backup and
 * writes a marked text in its place; the matching clear uses marker and backup to decide whether
 * to restore, remove or leave the file. That state lives on disk, so a second object on the same
 * paths can finish what the first one left behind.
 */
#include "platform/dns/resolv_conf_dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/dns/resolv_conf_text.h"

namespace platform::dns {
namespace {

namespace fs = std::filesystem;

// An original with the quirks a byte-for-byte restore must keep: comments, CRLF, no final LF.
const std::string kOriginal =
    "# local resolver\r\nnameserver 192.0.2.1\nsearch corp.example\n\noptions edns0";

// Binary mode keeps CRLF and a missing final newline visible to the comparisons. A file that
// cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates the existing file instead of replacing it, so the inode stays. The temporary stream
// closes at the end of the statement, so a following Read sees the whole text.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

ino_t Inode(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_ino;
}

class ResolvConfDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tbq_resolv_XXXXXX";
    dir_ = mkdtemp(tmpl);
    conf_ = dir_ + "/resolv.conf";
    fs::create_directory(dir_ + "/log");
    Write(conf_, kOriginal);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call gives a new object on the same paths, which is how the tests play a later run of the
  // program. The log callback captures this, so the object must not outlive the fixture.
  ResolvConfDns Make() {
    return ResolvConfDns(dir_ + "/log", conf_, [this](const std::string& l) { log_ += l + "\n"; });
  }

  std::string dir_, conf_, log_;
};

TEST_F(ResolvConfDnsTest, AdapterDnsIsWrittenInPlaceAndGivenBackByteForByte) {
  ResolvConfDns dns = Make();
  const ino_t inode = Inode(conf_);
  std::string err;
  // The IPv6 server is passed between two IPv4 ones to show that it is skipped without failing the
  // call and that the other two keep their order.
  ASSERT_TRUE(dns.SetAdapterDns("DravikVPN", {"10.0.0.53", "fd00::53", "10.0.0.54"}, &err)) << err;
  const std::string during = Read(conf_);
  EXPECT_EQ(ManagedOwner(during), std::optional<std::string>("adapter DravikVPN"));
  EXPECT_NE(during.find("nameserver 10.0.0.53\nnameserver 10.0.0.54\n"), std::string::npos);
  EXPECT_EQ(during.find("192.0.2.1"), std::string::npos);
  EXPECT_NE(during.find("search corp.example\n"), std::string::npos);
  EXPECT_EQ(during.find("fd00"), std::string::npos);
  EXPECT_EQ(Read(dns.BackupPath()), kOriginal);
  // An unchanged inode proves the file was rewritten in place and not swapped by a rename, which a
  // bind mount or a hard link to it would not follow.
  EXPECT_EQ(Inode(conf_), inode);

  // A second set replaces the servers and keeps the first backup.
  ASSERT_TRUE(dns.SetAdapterDns("DravikVPN", {"10.9.9.9"}, &err)) << err;
  // At the second set the file already held our own text. Backing that up would lose the original
  // for good.
  EXPECT_EQ(Read(dns.BackupPath()), kOriginal);

  ASSERT_TRUE(dns.ClearAdapterDns("DravikVPN", &err)) << err;
  EXPECT_EQ(Read(conf_), kOriginal);
  EXPECT_EQ(Inode(conf_), inode);
  EXPECT_FALSE(fs::exists(dns.BackupPath()));
  ASSERT_TRUE(dns.ClearAdapterDns("DravikVPN", &err)) << "a second clear finds nothing to do";
  EXPECT_EQ(Read(conf_), kOriginal);
}

TEST_F(ResolvConfDnsTest, SplitRedirectReportsInstalledThenAlreadyPresent) {
  ResolvConfDns dns = Make();
  std::string err;
  EXPECT_EQ(dns.InstallSplitRedirect("127.0.0.1", &err), kRedirectInstalled) << err;
  const std::string during = Read(conf_);
  EXPECT_NE(during.find("\nnameserver 127.0.0.1\n"), std::string::npos);
  EXPECT_EQ(dns.InstallSplitRedirect("127.0.0.1", &err), kRedirectAlreadyPresent);
  // The repeated install must leave the text as it was, not add a second nameserver line.
  EXPECT_EQ(Read(conf_), during);

  // Another owner's clear leaves the redirection alone.
  EXPECT_TRUE(dns.ClearAdapterDns("DravikSSL", &err));
  EXPECT_EQ(Read(conf_), during);

  EXPECT_EQ(dns.ClearSplitRedirect(&err), 0) << err;
  EXPECT_EQ(Read(conf_), kOriginal);
}

// The relay listens on its own loopback address when a local resolver holds 127.0.0.1:53.
TEST_F(ResolvConfDnsTest, SplitRedirectNamesTheAddressTheRelayListensOn) {
  std::string err;
  {
    ResolvConfDns dns = Make();
    ASSERT_EQ(dns.InstallSplitRedirect("127.53.0.1", &err), kRedirectInstalled) << err;
    const std::string during = Read(conf_);
    // The written text drops the blank line before the options and gains a final newline. It is
    // therefore not the original with one line changed, and a restore has to come from the backup.
    EXPECT_NE(during.find("\nnameserver 127.53.0.1\nsearch corp.example\noptions edns0\n"),
              std::string::npos)
        << during;
    EXPECT_EQ(during.find("192.0.2.1"), std::string::npos);
    EXPECT_EQ(dns.InstallSplitRedirect("127.53.0.1", &err), kRedirectAlreadyPresent);
    EXPECT_EQ(Read(conf_), during);

    // A relay restarted on another address is followed; the first original stays the backup.
    EXPECT_EQ(dns.InstallSplitRedirect("127.0.0.1", &err), kRedirectInstalled);
    const std::string moved = Read(conf_);
    EXPECT_NE(moved.find("\nnameserver 127.0.0.1\n"), std::string::npos);
    EXPECT_EQ(moved.find("127.53.0.1"), std::string::npos);
    EXPECT_EQ(Read(dns.BackupPath()), kOriginal);

    // An empty address, one whose line break would add a second nameserver, and a host name. Each
    // must fail and leave the redirect that is already installed.
    for (const char* bad : {"", "127.0.0.1\nnameserver 203.0.113.66", "relay.example"}) {
      EXPECT_EQ(dns.InstallSplitRedirect(bad, &err), kRedirectFailed) << bad;
      EXPECT_EQ(Read(conf_), moved);
    }
  }
  // The run ended without its clear: the next one's repair needs no address.
  EXPECT_EQ(Make().ClearSplitRedirect(&err), 0) << err;
  EXPECT_EQ(Read(conf_), kOriginal);
}

TEST_F(ResolvConfDnsTest, RedirectOverAdapterDnsKeepsTheFirstOriginal) {
  ResolvConfDns dns = Make();
  std::string err;
  ASSERT_TRUE(dns.SetAdapterDns("DravikSSL", {"10.0.0.53"}, &err));
  EXPECT_EQ(dns.InstallSplitRedirect("127.0.0.1", &err), kRedirectInstalled);
  // The redirect was written over adapter text, yet the backup still holds what was there before
  // both. One clear of the redirect therefore goes straight back to the original.
  EXPECT_EQ(Read(dns.BackupPath()), kOriginal);
  EXPECT_EQ(dns.ClearSplitRedirect(&err), 0);
  EXPECT_EQ(Read(conf_), kOriginal);
}

TEST_F(ResolvConfDnsTest, NextRunRepairsWhatACrashedRunLeft) {
  std::string err;
  {
    ResolvConfDns crashed = Make();
    ASSERT_EQ(crashed.InstallSplitRedirect("127.0.0.1", &err), kRedirectInstalled);
  }
  ResolvConfDns next = Make();
  EXPECT_EQ(next.ClearSplitRedirect(&err), 0) << err;
  EXPECT_EQ(Read(conf_), kOriginal);

  // Killed between writing our text and cutting the file: marker first, old tail after it.
  {
    ResolvConfDns crashed = Make();
    ASSERT_TRUE(crashed.SetAdapterDns("DravikVPN", {"10.0.0.53"}, &err));
    // The appended line plays the leftover tail. Clear has to recognise the file by its marker at
    // the start, since the text as a whole no longer matches what was written.
    Write(conf_, Read(conf_) + "tail of the longer original\n");
  }
  EXPECT_TRUE(Make().ClearAdapterDns("DravikVPN", &err)) << err;
  EXPECT_EQ(Read(conf_), kOriginal);
}

TEST_F(ResolvConfDnsTest, FileRewrittenByAnotherProgramIsLeftAloneAndTheBackupDropped) {
  ResolvConfDns dns = Make();
  std::string err;
  ASSERT_TRUE(dns.SetAdapterDns("DravikVPN", {"10.0.0.53"}, &err));
  // This text has no marker, so it belongs to someone else. Clear succeeds without touching it and
  // deletes the backup, which is now out of date and would overwrite the newer settings if
  // restored later.
  Write(conf_, "nameserver 198.51.100.7\n");
  EXPECT_TRUE(dns.ClearAdapterDns("DravikVPN", &err));
  EXPECT_EQ(Read(conf_), "nameserver 198.51.100.7\n");
  EXPECT_FALSE(fs::exists(dns.BackupPath()));
}

TEST_F(ResolvConfDnsTest, RefusesWhatWouldInjectLinesAndLeavesTheFileAlone) {
  ResolvConfDns dns = Make();
  // In order: no servers, a line break inside a server, a list without one plain address, a line
  // break in the adapter name, and an empty name. The adapter name matters because it is written
  // into the marker.
  struct Case {
    std::string adapter;
    std::vector<std::string> servers;
  } cases[] = {
      {"DravikVPN", {}},
      {"DravikVPN", {"10.0.0.53\nnameserver 203.0.113.66"}},
      {"DravikVPN", {"dns.example", " 10.0.0.53", "10.0.0.53/32"}},
      {"Dravik\nVPN", {"10.0.0.53"}},
      {"", {"10.0.0.53"}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a message from an earlier case cannot satisfy the check.
    std::string err;
    EXPECT_FALSE(dns.SetAdapterDns(c.adapter, c.servers, &err)) << c.adapter;
    EXPECT_FALSE(err.empty());
  }
  EXPECT_EQ(Read(conf_), kOriginal);
  EXPECT_FALSE(fs::exists(dns.BackupPath()));
}

TEST_F(ResolvConfDnsTest, MissingOriginalIsRemovedAgainOnClear) {
  fs::remove(conf_);
  ResolvConfDns dns = Make();
  std::string err;
  ASSERT_EQ(dns.InstallSplitRedirect("127.0.0.1", &err), kRedirectInstalled) << err;
  EXPECT_TRUE(fs::exists(conf_));
  // A new object does the clearing, so the fact that there was no file before must be found on
  // disk. The result is no file, not an empty one.
  EXPECT_EQ(Make().ClearSplitRedirect(&err), 0) << err;
  EXPECT_FALSE(fs::exists(conf_));
}

TEST_F(ResolvConfDnsTest, UnwritableBackupFolderFailsBeforeTouchingTheFile) {
  // The backup comes before the write: without it the original could not be given back, so the
  // call has to fail while the file is still whole.
  ResolvConfDns dns(dir_ + "/no/such/folder", conf_);
  std::string err;
  EXPECT_EQ(dns.InstallSplitRedirect("127.0.0.1", &err), kRedirectFailed);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(Read(conf_), kOriginal);
}

}  // namespace
}  // namespace platform::dns
