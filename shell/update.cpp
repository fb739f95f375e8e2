#include "shell/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/curl_text.h"
#include "common/file_env.h"
#include "common/os_error.h"
#include "common/url_policy.h"

namespace qb::shell {

const char* const UPDATE_PLATFORM = "linux-x86_64";

namespace {

constexpr size_t MAX_FEED_BYTES = size_t{1} << 20;
constexpr size_t MINISIGN_KEY_BYTES = 42;   // algorithm, key id, Ed25519 public key
constexpr size_t MINISIGN_SIG_BYTES = 74;   // algorithm, key id, Ed25519 signature
constexpr const char* TRUSTED_PREFIX = "trusted comment: ";

// Plain http is for the tests' feeds on this machine only.
std::string refused_address(const std::string& what) {
  return what + ": nur https-Adressen oder http-Adressen auf diesem Rechner (" + LOCAL_HOSTS_TEXT + ") sind erlaubt";
}

// Where a transfer's body goes: counted against the cap, then handed to `put` (0, or the errno
// of a write failure).
struct Sink {
  size_t cap;
  std::function<int(const char*, size_t)> put;
  size_t count = 0;
  bool over = false;
  int put_errno = 0;
};

size_t on_write(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  const size_t len = size * n;
  if (len > s->cap - s->count) {
    s->over = true;
    return 0;
  }
  if (int e = s->put(p, len)) {
    s->put_errno = e;
    return 0;
  }
  s->count += len;
  return len;
}

// GET with the update's time-out into the sink; a German text starting with `what` on failure.
// An announced length above the cap is refused before the body.
Status fetch_into(const std::string& url, Sink& sink, long timeout_ms, const std::string& what) {
  if (!https_or_local_http(url)) return err(refused_address(what));
  CURL* h = curl_easy_init();
  if (!h) return err(what + ": libcurl nicht verfügbar");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quambrixel-Updater");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) return err(what + ": Antwort größer als erlaubt");
  if (sink.put_errno) return err(what + ": " + os_error_message(sink.put_errno));
  if (rc != CURLE_OK) return err(what + ": " + curl_text(rc, errbuf));
  if (status < 200 || status > 299) return err(what + ": HTTP-Status " + std::to_string(status));
  return ok_status();
}

Result<std::string> fetch(const std::string& url, size_t cap, long timeout_ms, const std::string& what) {
  std::string body;
  Sink sink{cap, [&](const char* p, size_t n) { return body.append(p, n), 0; }};
  QB_CHECK(fetch_into(url, sink, timeout_ms, what));
  return body;
}

// Second line of a minisign file (key or signature), decoded.
Result<std::string> line_at(const std::string& file, size_t index) {
  size_t pos = 0;
  for (size_t i = 0; i < index; ++i) {
    pos = file.find('\n', pos);
    if (pos == std::string::npos) return err("zu wenige Zeilen");
    ++pos;
  }
  size_t end = file.find('\n', pos);
  std::string line = file.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> identifiers(const std::string& pre) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t dot = pre.find('.', pos);
    out.push_back(pre.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) return out;
    pos = dot + 1;
  }
}

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Pre-release order: numeric identifiers by value and before text ones, a shorter list first;
// a release without pre-release part is later than any pre-release of it.
int compare_pre(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  const auto x = identifiers(a), y = identifiers(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool xn = numeric(x[i]), yn = numeric(y[i]);
    int c;
    if (xn && yn) c = x[i].size() != y[i].size() ? (x[i].size() < y[i].size() ? -1 : 1) : x[i].compare(y[i]);
    else if (xn != yn) c = xn ? -1 : 1;
    else c = x[i].compare(y[i]);
    if (c) return c < 0 ? -1 : 1;
  }
  return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

}  // namespace

UpdateConfig update_config(const AppContext& ctx) {
  UpdateConfig c;
  const auto& u = ctx.config.plugins.contains("updater") ? ctx.config.plugins["updater"] : nlohmann::ordered_json();
  if (u.is_object()) {
    if (u.contains("endpoints") && u["endpoints"].is_array() && !u["endpoints"].empty() && u["endpoints"][0].is_string())
      c.feed = u["endpoints"][0].get<std::string>();
    if (u.contains("pubkey") && u["pubkey"].is_string()) c.pubkey = u["pubkey"].get<std::string>();
  }
  if (const char* f = std::getenv("QB_UPDATE_FEED"); f && *f) c.feed = f;
  if (const char* k = std::getenv("QB_UPDATE_PUBKEY"); k && *k) c.pubkey = k;
  c.current = ctx.package.version;
  return c;
}

bool version_newer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  return compare_pre(a.pre, b.pre) > 0;
}

Result<std::optional<Release>> check_update(const UpdateConfig& cfg) {
  if (cfg.feed.empty()) return err("Update-Feed: keine Adresse eingestellt");
  QB_TRY(text, fetch(cfg.feed, MAX_FEED_BYTES, cfg.timeout_ms, "Update-Feed nicht erreichbar"));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("Update-Feed ist kein gültiges JSON-Objekt");
  if (!j.contains("version") || !j["version"].is_string()) return err("Update-Feed: `version` fehlt");
  std::string vtext = j["version"].get<std::string>();
  if (!vtext.empty() && vtext[0] == 'v') vtext.erase(0, 1);
  auto v = parse_semver(vtext);
  if (!v) return err("Update-Feed: ungültige Version „" + j["version"].get<std::string>() + "“");
  if (!version_newer(*v, cfg.current)) return std::optional<Release>{};
  const auto& pf = j.contains("platforms") && j["platforms"].is_object() ? j["platforms"] : nlohmann::json();
  if (!pf.is_object() || !pf.contains(UPDATE_PLATFORM) || !pf[UPDATE_PLATFORM].is_object())
    return err(std::string("Update-Feed: kein Paket für ") + UPDATE_PLATFORM);
  const auto& p = pf[UPDATE_PLATFORM];
  if (!p.contains("url") || !p["url"].is_string()) return err("Update-Feed: `url` fehlt");
  if (!p.contains("signature") || !p["signature"].is_string()) return err("Update-Feed: `signature` fehlt");
  return std::optional<Release>(Release{vtext, p["url"].get<std::string>(), p["signature"].get<std::string>()});
}

namespace {

// The parts of a minisign signature that the message is checked against.
struct Minisign {
  std::string key;      // algorithm, key id, Ed25519 public key
  std::string sig;      // algorithm, key id, Ed25519 signature
  std::string global;   // signature of sig and the trusted comment
  std::string trusted;  // the trusted comment
  bool prehashed = false;
};

Err signature_refused(const std::string& why) { return err("Signatur des Updates ungültig: " + why); }

Result<Minisign> read_minisign(const std::string& signature_b64, const std::string& pubkey_b64) {
  if (sodium_init() < 0) return err("Signaturprüfung nicht verfügbar");
  auto bad = signature_refused;
  Minisign m;
  auto key_file = base64_decode(pubkey_b64);
  if (!key_file) return err("Öffentlicher Update-Schlüssel ist beschädigt");
  auto key_line = line_at(*key_file, 1);
  if (!key_line) return err("Öffentlicher Update-Schlüssel ist beschädigt");
  auto key = base64_decode(*key_line);
  if (!key || key->size() != MINISIGN_KEY_BYTES || key->compare(0, 2, "Ed") != 0)
    return err("Öffentlicher Update-Schlüssel ist beschädigt");

  auto sig_file = base64_decode(signature_b64);
  if (!sig_file) return bad("keine gültige Signaturdatei");
  auto sig_line = line_at(*sig_file, 1);
  auto trusted_line = line_at(*sig_file, 2);
  auto global_line = line_at(*sig_file, 3);
  if (!sig_line || !trusted_line || !global_line) return bad("keine gültige Signaturdatei");
  auto sig = base64_decode(*sig_line);
  auto global = base64_decode(*global_line);
  if (!sig || sig->size() != MINISIGN_SIG_BYTES || !global || global->size() != crypto_sign_BYTES)
    return bad("keine gültige Signaturdatei");
  m.prehashed = sig->compare(0, 2, "ED") == 0;
  if (!m.prehashed && sig->compare(0, 2, "Ed") != 0) return bad("unbekanntes Verfahren");
  if (sig->compare(2, 8, *key, 2, 8) != 0) return bad("mit einem anderen Schlüssel signiert");
  if (trusted_line->rfind(TRUSTED_PREFIX, 0) != 0) return bad("keine gültige Signaturdatei");
  m.key = std::move(*key);
  m.sig = std::move(*sig);
  m.global = std::move(*global);
  m.trusted = trusted_line->substr(std::char_traits<char>::length(TRUSTED_PREFIX));
  return m;
}

// `msg` is the file itself (plain form) or its BLAKE2b-512 hash (pre-hashed form).
Status check_minisign(const Minisign& m, const unsigned char* msg, size_t len) {
  const auto* pk = reinterpret_cast<const unsigned char*>(m.key.data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(m.sig.data() + 10);
  if (crypto_sign_verify_detached(s, msg, len, pk) != 0) return signature_refused("die Datei passt nicht zur Signatur");
  // The trusted comment is signed too: a changed comment is a forged file.
  const std::string signed_part = m.sig.substr(10) + m.trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(m.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), pk) != 0)
    return signature_refused("der signierte Kommentar wurde verändert");
  return ok_status();
}

}  // namespace

Status verify_signature(std::string_view data, const std::string& signature_b64, const std::string& pubkey_b64) {
  QB_TRY(m, read_minisign(signature_b64, pubkey_b64));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (!m.prehashed) return check_minisign(m, p, data.size());
  unsigned char h[crypto_generichash_BYTES_MAX];
  crypto_generichash(h, sizeof h, p, data.size(), nullptr, 0);
  return check_minisign(m, h, sizeof h);
}

Status verify_file_signature(int fd, const std::string& signature_b64, const std::string& pubkey_b64,
                             const std::string& name) {
  QB_TRY(m, read_minisign(signature_b64, pubkey_b64));
  struct stat st{};
  if (fstat(fd, &st) != 0) return err(name + ": " + os_error_message(errno));
  const size_t size = static_cast<size_t>(st.st_size);
  if (!m.prehashed) {
    // The plain form signs the whole file at once: it is mapped, never copied onto the heap.
    if (size == 0) return check_minisign(m, nullptr, 0);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return err(name + ": " + os_error_message(errno));
    Status r = check_minisign(m, static_cast<const unsigned char*>(map), size);
    munmap(map, size);
    return r;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(size_t{1} << 16);
  for (off_t off = 0;;) {
    const ssize_t n = pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(name + ": " + os_error_message(errno));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
    off += n;
  }
  unsigned char h[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, h, sizeof h);
  return check_minisign(m, h, sizeof h);
}

Status install_update(const UpdateConfig& cfg, const Release& rel, const std::filesystem::path& exe) {
  struct stat st{};
  mode_t mode = 0755;
  if (stat(exe.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::random_device rd;
  const std::filesystem::path tmp = exe.parent_path() / ("." + exe.filename().string() + ".update-" + std::to_string(rd()));
  FileEnv& env = file_env();
  int fd = -1;
  // Read and write: the signature is checked on this very file before it is put in place.
  if (int e = env.open_write(tmp, O_CREAT | O_EXCL | O_RDWR, &fd)) return err(tmp.string() + ": " + os_error_message(e));
  bool closed = false;
  auto drop = [&](Status s) {
    if (!closed) env.close(fd);
    env.remove(tmp);
    return s;
  };
  auto os_fail = [&](const std::filesystem::path& p, int e) { return drop(err(p.string() + ": " + os_error_message(e))); };

  // Straight into the file beside the program: the release is never held in memory.
  Sink sink{cfg.max_package_bytes, [&](const char* p, size_t n) { return write_all(env, fd, std::string_view(p, n)); }};
  if (auto s = fetch_into(rel.url, sink, std::max(cfg.timeout_ms, 10L * 60 * 1000), "Download des Updates fehlgeschlagen"); !s)
    return drop(s);
  if (auto v = verify_file_signature(fd, rel.signature, cfg.pubkey, tmp.string()); !v) return drop(v);
  if (int e = env.set_mode(fd, mode)) return os_fail(tmp, e);
  if (int e = env.fsync(fd)) return os_fail(tmp, e);
  closed = true;
  if (int e = env.close(fd)) return os_fail(tmp, e);
  // One rename: the old program or the new one is in place, never half of either.
  if (int e = env.rename(tmp, exe)) return os_fail(exe, e);
  env.sync_dir(exe.parent_path());  // the new program is in place; this only makes it durable
  return ok_status();
}

}  // namespace qb::shell
