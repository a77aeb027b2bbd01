// The footer of the web pages and the job messages its script shows.
#include "app/appweb.h"

#include <cstdio>
#include <cstring>

#include "app/applang.h"
#include "app/appstrings.h"

namespace {

// The footer's text, a key of the strings files; the script after it.
constexpr char kFooterText[] = "Korvane printer application %s.";
constexpr char kScriptTag[] = "<script src=/korvane/job-messages.js></script>";
const std::string &footer() {
  static const std::string html = [] {
    char text[128];
    snprintf(text, sizeof(text), kFooterText, KV_APP_VERSION);
    return std::string(text) + kScriptTag;
  }();
  return html;
}

// Runs on every page: PAPPL marks its job tables summary="Jobs"; the first
// cell of a row is the job's number, the fifth its status.
constexpr char kScript[] = R"JS((function () {
  var tables = document.querySelectorAll('table.list[summary="Jobs"]');
  var printer = location.pathname.split('/')[1];
  if (!tables.length || !printer) return;
  fetch('/korvane/job-messages?printer=' + encodeURIComponent(printer))
    .then(function (r) { return r.ok ? r.json() : {}; })
    .then(function (messages) {
      tables.forEach(function (table) {
        table.querySelectorAll('tbody tr').forEach(function (row) {
          var cells = row.cells;
          if (cells.length < 5) return;
          var message = messages[cells[0].textContent.trim()];
          if (!message) return;
          var line = document.createElement('div');
          line.className = 'job-message';
          line.textContent = message;
          cells[4].appendChild(line);
        });
      });
    })
    .catch(function () {});
})();
)JS";

// The reasons an ended job's list shows when it has no message.
constexpr struct {
  pappl_jreason_t bit;
  const char *keyword;
} kEndReasons[] = {
    {PAPPL_JREASON_ABORTED_BY_SYSTEM, "aborted-by-system"},
    {PAPPL_JREASON_COMPRESSION_ERROR, "compression-error"},
    {PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "document-format-error"},
    {PAPPL_JREASON_DOCUMENT_PASSWORD_ERROR, "document-password-error"},
    {PAPPL_JREASON_DOCUMENT_PERMISSION_ERROR, "document-permission-error"},
    {PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "document-unprintable-error"},
    {PAPPL_JREASON_ERRORS_DETECTED, "errors-detected"},
    {PAPPL_JREASON_JOB_CANCELED_AT_DEVICE, "job-canceled-at-device"},
    {PAPPL_JREASON_JOB_CANCELED_BY_USER, "job-canceled-by-user"},
    {PAPPL_JREASON_JOB_DATA_INSUFFICIENT, "job-data-insufficient"},
};

// text as a JSON string; "<", ">" and "&" escaped as well, and control
// characters, so that nothing in it reads as markup.
void appendJson(std::string *out, const char *text) {
  out->push_back('"');
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    if (*p < 0x20 || *p == 0x7f || strchr("\"\\<>&", *p)) {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", *p);
      *out += escape;
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
  out->push_back('"');
}

struct Listing {
  std::string json;
  bool first = true;
};

void addJob(pappl_job_t *job, void *data) {
  auto *list = static_cast<Listing *>(data);
  std::string text;
  if (const char *message = papplJobGetMessage(job)) text = message;
  const ipp_jstate_t state = papplJobGetState(job);
  if (text.empty() && (state == IPP_JSTATE_ABORTED || state == IPP_JSTATE_CANCELED)) {
    const pappl_jreason_t reasons = papplJobGetReasons(job);
    for (const auto &row : kEndReasons)
      if (reasons & row.bit) text += (text.empty() ? "" : ", ") + std::string(row.keyword);
  }
  if (text.empty()) return;
  char id[16];
  snprintf(id, sizeof(id), "%d", papplJobGetID(job));
  list->json += list->first ? "" : ",";
  list->first = false;
  appendJson(&list->json, id);
  list->json += ':';
  appendJson(&list->json, text.c_str());
}

// GET /korvane/job-messages?printer=NAME.
bool messagesResource(pappl_client_t *client, void *) {
  if (papplClientGetMethod(client) != HTTP_STATE_GET) {
    papplClientRespond(client, HTTP_STATUS_METHOD_NOT_ALLOWED, nullptr, nullptr, 0, 0);
    return true;
  }
  cups_option_t *form = nullptr;
  const int count = papplClientGetForm(client, &form);
  const char *name = cupsGetOption("printer", count, form);
  std::string resource = std::string("/ipp/print/") + (name ? name : "");
  pappl_printer_t *printer =
      name && *name && !strchr(name, '/')
          ? papplSystemFindPrinter(papplClientGetSystem(client), resource.c_str(), 0, nullptr)
          : nullptr;
  cupsFreeOptions(count, form);
  if (!printer) {
    papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
    return true;
  }
  const std::string body = AppJobMessagesJson(printer);
  if (papplClientRespond(client, HTTP_STATUS_OK, nullptr, "application/json", 0, body.size()))
    papplClientHTMLPuts(client, body.c_str());
  return true;
}

// A text as a strings file's quoted string.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

} // namespace

const char *AppFooterHTML() {
  return footer().c_str();
}

std::string AppJobMessagesJson(pappl_printer_t *printer) {
  Listing list;
  list.json = "{";
  papplPrinterIterateAllJobs(printer, addJob, &list, 1, 0);
  return list.json + "}";
}

void AppAddWebResources(pappl_system_t *system) {
  papplSystemAddResourceString(system, "/korvane/job-messages.js", "application/javascript",
                               kScript);
  papplSystemAddResourceCallback(system, "/korvane/job-messages", "application/json",
                                 messagesResource, nullptr);
  // PAPPL looks the footer up as a whole in the page's language: each
  // language's text, with the script, under the footer as its key.
  for (size_t i = 0; i < kAppStringsCount; i++) {
    pappl_loc_t *loc = papplSystemFindLoc(system, kAppStrings[i].language);
    const char *format = loc ? papplLocGetString(loc, kFooterText) : nullptr;
    if (!format || !strcmp(format, kFooterText) ||
        AppFormatConversions(format) != AppFormatConversions(kFooterText))
      continue;
    char text[256];
    snprintf(text, sizeof(text), format, KV_APP_VERSION);
    const std::string data =
        quoted(footer()) + " = " + quoted(text + std::string(kScriptTag)) + ";\n";
    const std::string path = std::string("/korvane/footer-") + kAppStrings[i].language + ".strings";
    papplSystemAddStringsData(system, path.c_str(), kAppStrings[i].language, data.c_str());
    papplSystemRemoveResource(system, path.c_str());
  }
}
