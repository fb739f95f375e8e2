#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace qb {

// The user sees German texts; the C library answers in English whatever the locale, so the
// common error numbers are worded here and anything rarer falls back to strerror.
inline std::string os_error_message(int errnum) {
  switch (errnum) {
    case ENOENT: return "Datei oder Verzeichnis nicht gefunden";
    case EACCES:
    case EPERM: return "Zugriff verweigert";
    case EEXIST: return "Die Datei existiert bereits";
    case ENOTDIR: return "Ist kein Verzeichnis";
    case EISDIR: return "Ist ein Verzeichnis";
    case ENOSPC: return "Kein Speicherplatz mehr auf dem Gerät";
    case EDQUOT: return "Speicherplatzkontingent überschritten";
    case EROFS: return "Dateisystem ist nur lesbar";
    case EMFILE: return "Zu viele offene Dateien";
    case ENFILE: return "Zu viele offene Dateien im System";
    case EIO: return "Eingabe-/Ausgabefehler";
    case ENAMETOOLONG: return "Dateiname zu lang";
    case ENOTEMPTY: return "Verzeichnis nicht leer";
    case EBUSY: return "Gerät oder Ressource belegt";
    case EXDEV: return "Ungültige Verknüpfung über Gerätegrenzen hinweg";
    case EINVAL: return "Ungültiges Argument";
    case ETXTBSY: return "Programmdatei wird gerade benutzt";
    case ENOEXEC: return "Ungültiges Format der ausführbaren Datei";
    case E2BIG: return "Argumentliste zu lang";
    case ENOMEM: return "Nicht genügend Hauptspeicher verfügbar";
    case EINTR: return "Unterbrochener Systemaufruf";
    case EAGAIN: return "Ressource vorübergehend nicht verfügbar";
    case EFBIG: return "Datei zu groß";
    case ELOOP: return "Zu viele Ebenen symbolischer Verknüpfungen";
    case EBADF: return "Ungültiger Dateideskriptor";
    case EPIPE: return "Schreiben in geschlossene Verbindung (broken pipe)";
    case ECHILD: return "Keine Kindprozesse";
    case ESRCH: return "Kein passender Prozess gefunden";
    case EADDRINUSE: return "Adresse wird bereits verwendet";
    case EADDRNOTAVAIL: return "Angeforderte Adresse nicht verfügbar";
    case ECONNREFUSED: return "Verbindung verweigert";
    case ECONNRESET: return "Verbindung vom Gegenüber zurückgesetzt";
    case ETIMEDOUT: return "Zeitüberschreitung der Verbindung";
    case EOPNOTSUPP: return "Vorgang nicht unterstützt";
    default: return std::strerror(errnum);
  }
}

// Text with the number, for the places that report "… (os error N)".
inline std::string os_error_text(int errnum) {
  return os_error_message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

inline bool is_os_error(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

inline std::string os_error_text(const std::error_code& ec) {
  return is_os_error(ec) ? os_error_text(ec.value()) : ec.message();
}

inline std::string os_error_message(const std::error_code& ec) {
  return is_os_error(ec) ? os_error_message(ec.value()) : ec.message();
}

}  // namespace qb
