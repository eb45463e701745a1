/*
 * Supplies the two scripts a preview check runs in a page and reads back what they produce. The
 * console hook sends tagged console messages, which parseProbeMessage and parseDocumentStart tell
 * apart by their tags; the snapshot script returns a JSON text for parseSnapshot. Tags and key
 * names must stay the same on both sides. Page scripts can forge these messages, so the parsers
 * check each field's type and give nothing or a default instead of throwing.
 */
#include "tools/preview/page_scripts.h"

#include "tools/preview/preview_diagnostics.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace qm::pagescripts {
namespace {

// Neither tag is a prefix of the other: they differ at the ninth character, "]" against ":". A
// document announcement is therefore never taken for a report.
const QString kTag = QStringLiteral("[qmProbe]");
const QString kDocumentTag = QStringLiteral("[qmProbe:document]");
// Each console message takes the engine milliseconds to hand over, so a page that logs in a loop
// would stall the probe for minutes: a frame's own console goes quiet after this many messages
// (nobody reads them), and it reports at most one error and one warning more than a report keeps.
constexpr int kConsoleBudgetPerFrame = 20;
// A longer message is no report of the hook (which cuts its texts) and is not parsed.
constexpr qsizetype kMaxProbeMessageLength = 64 * 1024;

} // namespace

// The order inside the script matters. The budget wrappers go on first and the error and warn
// hooks wrap them, so reports are still sent once the budget is spent; post keeps the engine's
// original console.debug and costs no budget. With the limits of 50 reports and 2000 units, a
// frame sends up to 51 per counter, each text cut at 2001 units. The one extra lets
// addConsoleReport see that something was left out or cut.
QString consoleHook()
{
    // console.debug, JSON.stringify and String are captured before any page script can replace
    // them; every conversion happens inside a try so the hook never throws into the page.
    return QStringLiteral(R"JS((function () {
  'use strict';
  var post = console.debug.bind(console);
  var stringify = JSON.stringify;
  var toText = String;
  if (window === window.top) post('%2' + location.href);
  var sent = { error: 0, other: 0 };
  function send(kind, args) {
    try {
      var counter = kind === 'error' ? 'error' : 'other';
      if (++sent[counter] > %3) return;
      var parts = [];
      for (var i = 0; i < args.length; i++) parts[i] = toText(args[i]);
      var text = parts.join(' ');
      if (text.length > %4) text = text.slice(0, %4 + 1);
      post('%1' + stringify({ kind: kind, text: text }));
    } catch (e) {}
  }
  // Every console message crosses to the browser process, and a page that logs in a loop would
  // keep it busy for minutes: past its budget a frame's console goes quiet.
  var budget = %5;
  ['log', 'info', 'debug', 'warn', 'error', 'trace', 'dir', 'dirxml', 'table', 'count', 'assert',
   'group', 'groupCollapsed', 'timeLog'].forEach(function (name) {
    var original = console[name];
    if (typeof original !== 'function') return;
    console[name] = function () {
      if (budget <= 0) return;
      budget--;
      return original.apply(this, arguments);
    };
  });
  // Popups are blocked anyway; answered here, a page that opens them in a loop costs nothing.
  window.open = function () { return null; };
  function hook(name, kind) {
    var original = console[name];
    console[name] = function () {
      send(kind, arguments);
      if (budget <= 0) return;
      // The engine's own message gets the text as reported, never megabytes.
      var text = '';
      try { text = toText(arguments.length === 1 ? arguments[0] : ''); } catch (e) {}
      if (text.length > %4) return original.call(this, text.slice(0, %4) + '\u2026');
      return original.apply(this, arguments);
    };
  }
  hook('error', 'error');
  hook('warn', 'warn');
  window.addEventListener('error', function (event) {
    try {
      send('error', [toText(event.message) + ' (' + toText(event.filename || '') + ':' +
                     toText(event.lineno || 0) + ')']);
    } catch (e) {}
  });
  window.addEventListener('unhandledrejection', function (event) {
    try {
      var reason = event.reason;
      var value = (reason && reason.message) ? reason.message : reason;
      send('error', ['Unhandled promise rejection: ' + toText(value)]);
    } catch (e) {}
  });
})();
)JS")
        .arg(kTag, kDocumentTag)
        .arg(PreviewDiagnostics::kMaxConsoleReports + 1) // one more tells that some were left out
        .arg(PreviewDiagnostics::kMaxConsoleReportLength)
        .arg(kConsoleBudgetPerFrame);
}

// The sample is clamped to between 1 and 120 pixels a side, because getImageData rejects a zero
// size. Each pixel is compared with the first, and one difference settles that the canvas is not
// blank. When getContext returns null, as for a canvas already using WebGL, or when reading the
// pixels is forbidden, the exception leaves blank as null: unknown, not empty.
QString snapshot()
{
    return QStringLiteral(R"JS((function () {
  var out = { text: document.body ? document.body.innerText : '', canvas: false, w: 0, h: 0, blank: null };
  var canvas = document.querySelector('canvas');
  if (canvas) {
    out.canvas = true;
    out.w = canvas.width;
    out.h = canvas.height;
    try {
      var context = canvas.getContext('2d');
      var sw = Math.max(1, Math.min(canvas.width, 120));
      var sh = Math.max(1, Math.min(canvas.height, 120));
      var data = context.getImageData(0, 0, sw, sh).data;
      var first = data[0] + ',' + data[1] + ',' + data[2] + ',' + data[3];
      var blank = true;
      for (var i = 4; i < data.length; i += 4) {
        if (data[i] + ',' + data[i + 1] + ',' + data[i + 2] + ',' + data[i + 3] !== first) {
          blank = false;
          break;
        }
      }
      out.blank = blank;
    } catch (e) {
      out.blank = null;
    }
  }
  return JSON.stringify(out);
})())JS");
}

std::optional<ProbeMessage> parseProbeMessage(const QString& consoleMessage)
{
    // The length is checked before any conversion or parsing. A text of 2001 units takes at most
    // six characters each once escaped, about 12000, so the hook's own reports stay well below the
    // limit.
    if (!consoleMessage.startsWith(kTag) || consoleMessage.size() > kMaxProbeMessageLength)
        return std::nullopt;
    const QByteArray json = consoleMessage.mid(kTag.size()).toUtf8();
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so fails the next test.
    const auto body = nlohmann::ordered_json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (!body.is_object())
        return std::nullopt;
    const auto kind = body.find("kind");
    const auto text = body.find("text");
    // The types are tested first because get<std::string>() throws on any other type.
    if (kind == body.end() || text == body.end() || !kind->is_string() || !text->is_string())
        return std::nullopt;
    return ProbeMessage{QString::fromStdString(kind->get<std::string>()),
                        QString::fromStdString(text->get<std::string>())};
}

std::optional<QUrl> parseDocumentStart(const QString& consoleMessage)
{
    if (!consoleMessage.startsWith(kDocumentTag))
        return std::nullopt;
    // The hook puts the bare address after the tag, with no JSON around it, so the rest of the
    // message is the URL.
    return QUrl(consoleMessage.mid(kDocumentTag.size()));
}

PageSnapshot parseSnapshot(const QVariant& result)
{
    PageSnapshot snapshot;
    // A script that failed or returned something other than text ends here with the defaults: no
    // text and no canvas.
    if (result.typeId() != QMetaType::QString)
        return snapshot;
    const QByteArray json = result.toString().toUtf8();
    const auto body = nlohmann::ordered_json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (!body.is_object())
        return snapshot;

    // Gives 0 for a missing key, a fraction, a negative number or one too large for int. The value
    // is read as long long so the range is tested before it is narrowed: 3000000000 becomes 0, not
    // a negative width.
    const auto integer = [&body](const char* key) {
        const auto it = body.find(key);
        if (it == body.end() || !it->is_number_integer())
            return 0;
        const auto value = it->get<long long>();
        return value >= 0 && value <= std::numeric_limits<int>::max() ? int(value) : 0;
    };
    // Keeps a missing or null value apart from false, which canvasBlank needs.
    const auto boolean = [&body](const char* key) -> std::optional<bool> {
        const auto it = body.find(key);
        return it != body.end() && it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
    };
    if (const auto text = body.find("text"); text != body.end() && text->is_string())
        snapshot.text = QString::fromStdString(text->get<std::string>());
    // Here absent may count as false; for canvasBlank below it must stay absent, as it means the
    // pixels could not be read.
    snapshot.canvasPresent = boolean("canvas").value_or(false);
    snapshot.canvasW = integer("w");
    snapshot.canvasH = integer("h");
    snapshot.canvasBlank = boolean("blank");
    return snapshot;
}

} // namespace qm::pagescripts
