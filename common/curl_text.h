// German texts for libcurl's failures; the library's own texts are English.
#pragma once
#include <curl/curl.h>

#include <string>

namespace qb {

inline std::string curl_text(CURLcode rc, const char* errbuf) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "Host nicht gefunden";
    case CURLE_COULDNT_CONNECT: return "Verbindung abgelehnt";
    case CURLE_OPERATION_TIMEDOUT: return "Zeitlimit überschritten";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return "TLS-Verbindung fehlgeschlagen";
    case CURLE_RECV_ERROR: return "Empfangsfehler";
    case CURLE_SEND_ERROR: return "Sendefehler";
    case CURLE_GOT_NOTHING: return "keine Antwort vom Server";
    case CURLE_PARTIAL_FILE: return "Antwort unvollständig";
    case CURLE_UNSUPPORTED_PROTOCOL: return "Protokoll nicht unterstützt";
    case CURLE_URL_MALFORMAT: return "ungültige Adresse";
    default: break;
  }
  return "Fehler " + std::to_string(static_cast<int>(rc)) + " (" +
         (errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc)) + ")";
}

}  // namespace qb
