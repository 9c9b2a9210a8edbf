// The Linux stand-ins for the operating system's tools, run as the daemon runs them (as root, under a
// system root of their own): what their reports hold, what they leave behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/support/DaemonHarness.h"

namespace zebtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr uid_t kUser = 4242;

std::string sh(const std::string& script, const std::map<std::string, std::string>& env = {}) {
  const ProcessResult r = run({"/bin/sh", "-c", script}, 120s, env);
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

std::string randomWord() {
  std::random_device rd;
  return "Zq" + std::to_string(rd()) + "x" + std::to_string(rd());
}

// A system root of the build's stand-ins with its own settings; its var/log is a folder of the test.
struct StandInRoot {
  explicit StandInRoot(const std::string& settings) {
    sh("cp -a \"$B/System\" \"$B/usr\" \"$R\" && mkdir \"$R/etc\" \"$R/var\" \"$R/logs\" && ln -s ../logs \"$R/var/log\"",
       {{"B", buildDir() + "/root"}, {"R", path()}});
    std::ofstream(path() + "/etc/zeb-tools.conf") << settings;
  }
  const std::string& path() const { return dir.path(); }
  TempDir dir;
};

// A report's files, from the archive or folder the stand-in made, by path relative to its top.
struct Report {
  std::map<std::string, std::string> files;
  json manifest;
};

Report unpack(const fs::path& report) {
  TempDir into;
  const std::string name = report.filename();
  if (fs::is_directory(report)) {
    fs::copy(report, into.path(), fs::copy_options::recursive);
  } else if (name.ends_with(".zip")) {
    sh("unzip -q \"$A\" -d \"$D\"", {{"A", report}, {"D", into.path()}});
  } else {
    sh("tar -xzf \"$A\" -C \"$D\"", {{"A", report}, {"D", into.path()}});
  }
  Report r;
  for (const auto& e : fs::recursive_directory_iterator(into.path()))
    if (e.is_regular_file() && !e.is_symlink()) r.files[fs::relative(e.path(), into.path())] = slurp(e.path());
  r.manifest = json::parse(r.files["manifest.json"], nullptr, false);
  return r;
}

// The manifest names every command with its outcome, and its sizes and counts are those of the
// archive's files.
void expectManifestMatches(const Report& r, const std::string& tool) {
  const json& m = r.manifest;
  ASSERT_TRUE(m.is_object()) << tool << ": no valid manifest.json";
  EXPECT_EQ(m["tool"], tool);
  EXPECT_EQ(m["version"], "0.84");
  for (const char* key : {"host", "started", "ended"}) EXPECT_FALSE(m[key].get<std::string>().empty()) << key;
  ASSERT_FALSE(m["commands"].empty()) << tool;
  std::int64_t redactions = 0;
  for (const json& c : m["commands"]) {
    ASSERT_FALSE(c["arguments"].empty());
    for (const char* key : {"exitStatus", "durationMs", "outputSize", "redactions"}) EXPECT_TRUE(c[key].is_number()) << key;
    EXPECT_TRUE(c["timedOut"].is_boolean());
    const std::string out = c["output"];
    std::uint64_t bytes = 0;
    for (const auto& [name, text] : r.files) {
      if (name == out || name.starts_with(out + "/")) bytes += text.size();
    }
    EXPECT_EQ(c["outputSize"], bytes) << tool << ": " << out;
    if (c["exitStatus"] == 0) {
      EXPECT_GT(bytes, 0u) << tool << ": " << out << " is missing";
    }
    redactions += c["redactions"].get<std::int64_t>();
  }
  EXPECT_EQ(m["redactions"], redactions) << tool;
}

// Whether `word` appears in `text` other than as part of a longer name or number.
bool containsWord(const std::string& text, const std::string& word) {
  const auto inWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; };
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && inWord(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool after = end < text.size() && inWord(text[end]) && !(text[end] == '.' && (end + 1 == text.size() || !inWord(text[end + 1])));
    if (!before && !after) return true;
  }
  return false;
}

std::string allText(const Report& r) {
  std::string all;
  for (const auto& [name, text] : r.files) all += text;
  return all;
}

TEST(Redaction, EachKindOfSecretLosesItsValueAndKeepsTheRestOfTheLine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"root 12 app --password=hunter2 --user=bob", "root 12 app --password=[REDACTED] --user=bob"},
      {"app --db-password hunter2 --verbose", "app --db-password [REDACTED] --verbose"},
      {"env GITHUB_TOKEN=ghp_1 API_KEY='a b' PWD=/root", "env GITHUB_TOKEN=[REDACTED] API_KEY='[REDACTED]' PWD=/root"},
      {"GET / Authorization: Bearer eyJ.x.y 200", "GET / Authorization: Bearer [REDACTED] 200"},
      {"fetch https://alice:s3cret@example.org/x failed", "fetch https://alice:[REDACTED]@example.org/x failed"},
      {R"({"client_secret": "abc", "name": "x"})", R"({"client_secret": "[REDACTED]", "name": "x"})"},
      {"smtp_passwd = two", "smtp_passwd = [REDACTED]"},
      {"grep: /etc/passwd: No such file", "grep: /etc/passwd: No such file"},
      {"key=\"-----BEGIN PRIVATE KEY-----MIIB-----END PRIVATE KEY-----\"",
       "key=\"-----BEGIN PRIVATE KEY-----[REDACTED]-----END PRIVATE KEY-----\""},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\nAAAA\n-----END OPENSSH PRIVATE KEY-----\nafter",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n[REDACTED]\n-----END OPENSSH PRIVATE KEY-----\nafter"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::ofstream(dir.path() + "/in") << c.in << "\n";
    EXPECT_EQ(sh("perl \"$L/redact.pl\" --stream <\"$D/in\"", {{"L", buildDir() + "/root/usr/lib/zeb-tools"}, {"D", dir.path()}}),
              std::string(c.out) + "\n");
  }
}

// Every archiving stand-in, once, on a host with a secret on a process's command line, in the kernel
// log and in syslog.
TEST(StandIns, EveryReportHasAManifestMatchingItsArchiveAndNoSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tools run as root";
  StandInRoot root("sos=no\n");
  const std::string secret = randomWord(), token = randomWord(), bearer = randomWord();
  std::ofstream(root.path() + "/logs/syslog") << "Dec  8 19:00:00 vm app: upload Authorization: Bearer " << bearer << " done\n";
  sh("printf '<6>zebtest-kmsg token=%s rest of line\\n' \"$T\" >/dev/kmsg", {{"T", token}});
  const std::string planted = sh("sh -c 'sleep 120; :' zeb-planted --password=\"$S\" >/dev/null 2>&1 & echo $!", {{"S", secret}});
  TempDir work;
  const std::string dest = work.path() + "/dest", home = work.path() + "/home";
  fs::create_directories(dest);
  fs::create_directories(home);
  ASSERT_EQ(::chown(dest.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);

  std::map<std::string, fs::path> reports;
  const std::string r = root.path();
  const std::string mobility = sh("\"$R$T\"", {{"R", r}, {"T", kMobility}});
  reports["get-mobility-info"] = mobility.substr(mobility.find('"') + 1, mobility.rfind('"') - mobility.find('"') - 1);
  const ProcessResult wifi = run({r + "/usr/bin/wifidiagnose", "-tests", "fast"}, 120s);
  ASSERT_EQ(wifi.status, 0) << wifi.err;
  reports["wifidiagnose"] = wifi.err.substr(22, wifi.err.find('\n') - 22) + ".tgz";
  sh("\"$R/usr/bin/sysdiagnose\" -b -f \"$D\" && \"$R/usr/bin/wdutil\" diagnose -f \"$D\" && \"$R/usr/bin/tmdiagnose\" -w -r -f \"$D\" && "
     "\"$R/usr/bin/mddiagnose\" -w -n -f \"$D\" && HOME=\"$H\" \"$R$B\"",
     {{"R", r}, {"D", dest}, {"H", home}, {"B", kBluetooth}});
  for (const auto& e : fs::directory_iterator(dest)) reports[e.path().filename().string().substr(0, 10)] = e.path();
  for (const auto& e : fs::directory_iterator(home + "/Desktop")) reports["BluetoothReporter"] = e.path();
  sh("kill \"$P\"", {{"P", planted.substr(0, planted.find('\n'))}});

  const std::map<std::string, std::string> tools = {
      {"get-mobility-info", "get-mobility-info"}, {"wifidiagnose", "wifidiagnose"}, {"sysdiagnos", "sysdiagnose"},
      {"WirelessDi", "wdutil"}, {"tmdiagnose", "tmdiagnose"}, {"mddiagnose", "mddiagnose"}, {"BluetoothReporter", "BluetoothReporter"}};
  for (const auto& [key, tool] : tools) {
    SCOPED_TRACE(tool);
    ASSERT_TRUE(reports.count(key)) << "no report";
    const Report report = unpack(reports[key]);
    expectManifestMatches(report, tool);
    const std::string all = allText(report);
    for (const std::string& s : {secret, token, bearer}) EXPECT_EQ(all.find(s), std::string::npos);
  }
  const Report sys = unpack(reports["sysdiagnos"]);
  const std::string all = allText(sys);
  for (const char* kept : {"zeb-planted --password=[REDACTED]", "zebtest-kmsg token=[REDACTED] rest of line",
                           "upload Authorization: Bearer [REDACTED] done"})
    EXPECT_NE(all.find(kept), std::string::npos) << kept;
  EXPECT_GE(sys.manifest["redactions"], 3);
  // Left in the client's folder or on the user's Desktop, the report is the user's to read.
  struct stat st {};
  for (const char* key : {"WirelessDi", "BluetoothReporter"}) {
    ASSERT_EQ(::stat(reports[key].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << key;
  }
  fs::remove_all(fs::path(reports["get-mobility-info"]).parent_path());
  fs::remove_all(fs::path(reports["wifidiagnose"]).parent_path());
}

TEST(StandIns, ObfuscationGivesEachValueOneStandInThroughoutAReport) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tools run as root";
  StandInRoot root("obfuscate=yes\n");
  std::string host = sh("hostname");
  host = host.substr(0, host.find('\n'));
  const std::string mobility = sh("\"$R$T\"", {{"R", root.path()}, {"T", kMobility}});
  const fs::path archive = mobility.substr(mobility.find('"') + 1, mobility.rfind('"') - mobility.find('"') - 1);
  const Report report = unpack(archive);
  fs::remove_all(archive.parent_path());
  expectManifestMatches(report, "get-mobility-info");
  EXPECT_EQ(report.manifest["host"], "host-1");
  EXPECT_EQ(report.manifest["obfuscated"], true);
  // This host's addresses and name appear nowhere; an address both files show has one stand-in.
  const std::string addresses = report.files.at("addresses.txt"), routes = report.files.at("routes.txt");
  const std::string own = sh("ip -4 -o addr show scope global | awk '{sub(\"/.*\", \"\", $4); print $4; exit}'");
  if (!own.empty()) {
    EXPECT_FALSE(containsWord(allText(report), own.substr(0, own.find('\n'))));
    const auto at = addresses.find("ipv4-");
    ASSERT_NE(at, std::string::npos);
    const std::string alias = addresses.substr(at, addresses.find_first_of("/ \n", at) - at);
    EXPECT_NE(routes.find(alias), std::string::npos) << alias;
  }
  EXPECT_FALSE(containsWord(allText(report), host));
}

// sos is slow: one run with one plugin.
TEST(StandIns, SysdiagnoseIsASosReportMadeInsideTheDestination) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tools run as root";
  if (::access("/usr/bin/sos", X_OK) != 0) GTEST_SKIP() << "sos is not installed";
  StandInRoot root("sos_plugins=process\nsos_plugin_timeout=30\n");
  const std::string secret = randomWord();
  const std::string planted = sh("sh -c 'sleep 120; :' zeb-planted --password=\"$S\" >/dev/null 2>&1 & echo $!", {{"S", secret}});
  TempDir dest;
  // What a run killed outright left in this destination goes too.
  fs::create_directories(dest.path() + "/.sysdiagnose-sos.999999999.test/sos.x");
  const std::string out = sh("\"$R/usr/bin/sysdiagnose\" -b -f \"$D\"", {{"R", root.path()}, {"D", dest.path()}});
  sh("kill \"$P\"", {{"P", planted.substr(0, planted.find('\n'))}});
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dest.path())) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u) << "the destination holds only the archive, no work folder, old or new";
  EXPECT_TRUE(left[0].filename().string().starts_with("sysdiagnose_") && left[0].string().ends_with(".tar.gz"));
  EXPECT_NE(out.find(left[0].filename().string()), std::string::npos);
  const Report report = unpack(left[0]);
  expectManifestMatches(report, "sysdiagnose");
  ASSERT_EQ(report.manifest["commands"].size(), 1u);
  EXPECT_EQ(report.manifest["commands"][0]["arguments"][0], "sos");
  EXPECT_GE(report.manifest["redactions"], 1);
  const std::string all = allText(report);
  EXPECT_EQ(all.find(secret), std::string::npos);
  EXPECT_NE(all.find("zeb-planted --password=[REDACTED]"), std::string::npos);
}

// A stand-in's private folders go however it ends; those of a run killed outright go at the next start.
TEST(StandIns, TemporaryFoldersGoOnEveryExitAndStaleOnesAtTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tools run as root";
  const std::string sample = buildDir() + "/root/usr/bin/sample";
  TempDir work;
  for (const char* how : {"TERM", "HUP", "PIPE"}) {
    // The sample runs for 2 s; it is ended by a signal once its folder exists.
    const std::string script = std::string("how=") + how +
                               "\nif [ $how = PIPE ]; then\n"
                               "  rm -f \"$W/pid\"\n"
                               "  sh -c 'echo $$ >\"$W/pid\"; exec \"$S\" \"$1\" 2' sh $$ | { sleep 1; exit 0; } &\n"
                               "  for _ in $(seq 100); do [ -s \"$W/pid\" ] && break; sleep 0.05; done; pid=$(cat \"$W/pid\")\n"
                               "else\n"
                               "  setsid \"$S\" $$ 2 >/dev/null & pid=$!\n"
                               "fi\n"
                               "for _ in $(seq 100); do ls -d /tmp/zeb-tool.$pid.* >/dev/null 2>&1 && break; sleep 0.05; done\n"
                               "ls -d /tmp/zeb-tool.$pid.* >/dev/null 2>&1 || { echo no folder; exit 1; }\n"
                               "[ $how = PIPE ] || kill -$how -- -$pid\n"
                               "wait\n"
                               "ls -d /tmp/zeb-tool.$pid.* 2>/dev/null; true\n";
    EXPECT_EQ(sh(script, {{"S", sample}, {"W", work.path()}}), "") << how;
  }

  const std::string stale = "/tmp/zeb-tool.999999999.test", emptyOut = "/var/tmp/mobility-info.999999999.test",
                    fullOut = "/var/tmp/mobility-info.999999998.test";
  for (const std::string& d : {stale, emptyOut, fullOut}) fs::create_directories(d);
  std::ofstream(stale + "/collected") << "data";
  std::ofstream(fullOut + "/waiting.tar.gz") << "report";
  const std::string out = sh("\"$B$T\"", {{"B", buildDir() + "/root"}, {"T", kMobility}});
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(emptyOut));
  EXPECT_TRUE(fs::exists(fullOut + "/waiting.tar.gz")) << "a report the daemon has not taken yet stays";
  fs::remove_all(fullOut);
  fs::remove_all(fs::path(out.substr(out.find('"') + 1, out.rfind('"') - out.find('"') - 1)).parent_path());
}

}  // namespace
}  // namespace zebtest
