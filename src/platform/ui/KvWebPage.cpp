#include "KvWebPage.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "KvExceptions.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "KvUiText.h"
#include "KvWebBrowser.h"

namespace kv::ui {

namespace {

// Walks a copy of the document in a document of its own, which loads nothing, so the live page
// is never touched. args.mode "links" gives the page's stylesheets and pictures as JSON; "markup"
// gives the markup with the given stylesheets inlined and the given pictures pointed elsewhere.
// The stylesheets passed in take part in both: the pictures they name count as the page's.
// The page is outside markup whose names can stand in for any property read by name (a form
// field named "getAttribute" is its form's getAttribute), so every read and change of the DOM
// goes through the accessors of kv (TKvWebBrowser::DomScript).
const char* const kPageScript = R"JS(
return (function (args) {
  var markup = args.mode === 'markup';
  var styles = args.styles || {};
  var refs = args.pictures || {};
  var base = kv.baseURI(kv.doc);
  var live = kv.root(kv.doc);
  if (!live) return null;
  var doc = kv.newDocument(kv.implementation(kv.doc), '');
  var root = kv.importNode(doc, live, true);
  var pictures = [], stylesheets = [], seen = {}, seenSheet = {};
  function has(map, key) { return Object.prototype.hasOwnProperty.call(map, key); }
  function abs(u, b) {
    if (u === null || u === undefined) return null;
    u = String(u).trim();
    if (!u) return null;
    try { return new URL(u, b || base).href; } catch (e) { return null; }
  }
  function picture(u, b) {
    var a = abs(u, b);
    if (a && !has(seen, a)) { seen[a] = true; pictures.push(a); }
    return a;
  }
  function web(a) { return !!a && /^https?:/i.test(a); }
  // What a written reference says: its replacement; a web address in full, so that it leads
  // there from wherever the page is read; else what it said.
  function target(a, said) {
    if (a && has(refs, a)) return refs[a];
    if (web(a)) return a;
    return said;
  }
  var urlPattern = /url\(\s*(?:"((?:[^"\\\n]|\\[\s\S])*)"|'((?:[^'\\\n]|\\[\s\S])*)'|([^)"'\s]*))\s*\)/gi;
  // The url() references of CSS; b is the stylesheet's own URL when it is inlined, whose relative
  // references are then written in full.
  function css(text, b) {
    return String(text).replace(urlPattern, function (whole, dq, sq, bare) {
      var said = dq !== undefined ? dq : sq !== undefined ? sq : bare;
      if (!said) return whole;
      var a = picture(said, b);
      if (!markup) return whole;
      var t = target(a, b && a ? a : said);
      if (t === said) return whole;
      // Single quotes: in a style attribute double ones would stand as "&quot;", which readers
      // that look for cid: references in the markup may not take apart.
      return "url('" + t.replace(/['\\\n]/g, function (ch) { return ch === '\n' ? '\\a ' : '\\' + ch; }) + "')";
    });
  }
  function each(node, selector, fn) { Array.prototype.slice.call(kv.find(node, selector)).forEach(fn); }

  each(root, 'style', function (s) { var t = css(kv.text(s), null); if (markup) kv.setText(s, t); });
  each(root, '[style]', function (e) {
    var t = css(kv.attr(e, 'style'), null);
    if (markup) kv.setAttr(e, 'style', t);
  });
  each(root, 'link[href]', function (l) {
    var rel = ' ' + (kv.attr(l, 'rel') || '').toLowerCase().replace(/\s+/g, ' ') + ' ';
    if (rel.indexOf(' stylesheet ') < 0 || rel.indexOf(' alternate ') >= 0) return;
    var a = abs(kv.attr(l, 'href'));
    if (!a) return;
    if (!has(seenSheet, a)) { seenSheet[a] = true; stylesheets.push(a); }
    if (has(styles, a)) {
      var s = kv.create(doc, 'style');
      var media = kv.attr(l, 'media');
      if (media) kv.setAttr(s, 'media', media);
      kv.setText(s, css(styles[a], a).replace(/<\/(style)/gi, '<\\/$1'));
      kv.replaceChild(kv.parentNode(l), s, l);
    } else if (markup && web(a)) {
      kv.setAttr(l, 'href', a);
    }
  });
  each(root, 'img', function (img) {
    var said = kv.attr(img, 'src');
    if (!said || !said.trim()) {
      var m = /^\s*([^\s,]+)/.exec(kv.attr(img, 'srcset') || '');
      said = m ? m[1] : null;
    }
    var a = picture(said);
    if (!markup || !a) return;
    if (has(refs, a)) {
      kv.setAttr(img, 'src', refs[a]);
      // The reader is to show this picture, not another candidate of the set.
      kv.removeAttr(img, 'srcset');
      kv.removeAttr(img, 'sizes');
      var p = kv.parentNode(img);
      if (p && kv.nodeName(p) === 'PICTURE') each(p, 'source', function (s) { kv.remove(s); });
    } else if (web(a) && kv.hasAttr(img, 'src')) {
      kv.setAttr(img, 'src', a);
    }
  });
  each(root, '[background]', function (e) {
    var said = kv.attr(e, 'background');
    var a = picture(said);
    if (markup && a) { var t = target(a, said); if (t !== said) kv.setAttr(e, 'background', t); }
  });
  if (!markup) return JSON.stringify({ base: base, stylesheets: stylesheets, pictures: pictures });

  var charset = 'windows-1251';
  each(root, 'meta', function (m) {
    var equiv = (kv.attr(m, 'http-equiv') || '').trim().toLowerCase() === 'content-type';
    var named = kv.hasAttr(m, 'charset');
    if (!named && !equiv) return;
    if (args.declareCharset) { kv.remove(m); return; }
    if (named) kv.setAttr(m, 'charset', charset);
    if (equiv) kv.setAttr(m, 'content', 'text/html; charset=' + charset);
  });
  var head = kv.findOne(root, 'head');
  if (args.declareCharset && head) {
    var d = kv.create(doc, 'meta');
    kv.setAttr(d, 'charset', charset);
    kv.insertBefore(head, d, kv.firstChild(head));
  }
  // The DOCTYPE as the document has it, identifiers included: they decide the rendering mode.
  // A document the browser made in standards mode without one (a text file shown) gets the one
  // that keeps that mode.
  var dt = kv.doctype(kv.doc), doctype = '';
  if (dt) {
    var publicId = kv.publicId(dt), systemId = kv.systemId(dt);
    doctype = '<!DOCTYPE ' + kv.doctypeName(dt);
    if (publicId) doctype += ' PUBLIC "' + publicId + '"';
    if (systemId) doctype += (publicId ? '' : ' SYSTEM') + ' "' + systemId + '"';
    doctype += '>';
  } else if (kv.compatMode(kv.doc) === 'CSS1Compat') {
    doctype = '<!DOCTYPE html>';
  }
  return doctype + (args.rootTags ? kv.outerHTML(root) : kv.innerHTML(root));
})
)JS";

// A page with many pictures inlined as data: URIs passes megabytes through the script.
constexpr int kScriptTimeoutMs = 60000;

// The script's answer; EKvDocumentReadError when the page gave none.
QString RunPageScript(const TKvWebBrowser& browser, const QJsonObject& args)
{
    const QString call = QString::fromUtf8(kPageScript) + QLatin1Char('(') +
                         QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)) + QStringLiteral(");");
    return browser.ReadText(call, kScriptTimeoutMs);
}

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// The charset parameter of a media type, lower case; "" when it names none.
std::string CharsetParameter(const std::string& mimeType)
{
    const std::string lower = LowerAscii(mimeType);
    const size_t at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    std::string value = lower.substr(at + 8);
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
        const size_t end = value.find(value[0], 1);
        return value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    const size_t end = value.find_first_of("; \t");
    return end == std::string::npos ? value : value.substr(0, end);
}

// A stylesheet's text: in the charset its media type names, else the one its @charset rule names
// (CSS Syntax, section 3.2), else UTF-8 when it is, else windows-1251.
QString StylesheetText(const TKvPageFile& file)
{
    std::string_view bytes = file.bytes ? std::string_view(*file.bytes) : std::string_view();
    std::string charset = CharsetParameter(file.mimeType);
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        charset = "utf-8";
    }
    // The rule names the bytes' charset and means nothing once the text stands in a page, where
    // it would only contradict the page's own.
    if (bytes.substr(0, 10) == "@charset \"") {
        const size_t end = bytes.find("\";", 10);
        if (end != std::string_view::npos && end < 50) {
            if (charset.empty())
                charset = LowerAscii(std::string(bytes.substr(10, end - 10)));
            bytes.remove_prefix(end + 2);
        }
    }
    if (charset.empty())
        charset = kv::IsValidUtf8(bytes) ? "utf-8" : "windows-1251";
    if (charset == "windows-1251" || charset == "cp1251")
        return ToQ(bytes);
    QStringDecoder decoder(charset.c_str());
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Utf8);
    return decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

QJsonObject StylesheetsOf(const TKvPageFiles& files)
{
    QJsonObject styles;
    for (const TKvPageFile& f : files.stylesheets)
        styles.insert(ToQ(f.url), StylesheetText(f));
    return styles;
}

std::vector<std::string> Strings(const QJsonValue& v)
{
    std::vector<std::string> r;
    for (const QJsonValue& item : v.toArray())
        r.push_back(FromQ(item.toString()));
    return r;
}

} // namespace

TKvPageFiles GatherPageFiles(const TKvWebBrowser& browser, const TKvPageFileLoader& load)
{
    TKvPageFiles files;
    if (!browser.HasDocument())
        return files;
    QJsonObject args{{QStringLiteral("mode"), QStringLiteral("links")}};
    auto links = [&] { return QJsonDocument::fromJson(RunPageScript(browser, args).toUtf8()).object(); };
    QJsonObject found = links();
    files.baseUrl = FromQ(found.value(QStringLiteral("base")).toString());
    if (!load)
        return files;
    for (const std::string& url : Strings(found.value(QStringLiteral("stylesheets")))) {
        TKvPageFile f;
        if (load(url, true, f)) {
            f.url = url;
            files.stylesheets.push_back(std::move(f));
        }
    }
    if (!files.stylesheets.empty()) {
        // Once more with the stylesheets in the page: the pictures they name are the page's too.
        args.insert(QStringLiteral("styles"), StylesheetsOf(files));
        found = links();
    }
    for (const std::string& url : Strings(found.value(QStringLiteral("pictures")))) {
        TKvPageFile f;
        if (load(url, false, f)) {
            f.url = url;
            files.pictures.push_back(std::move(f));
        }
    }
    return files;
}

std::string PageMarkup(const TKvWebBrowser& browser, const TKvPageFiles& files, const TKvMarkupForm& form)
{
    if (!browser.HasDocument())
        return {};
    QJsonObject pictures;
    for (const auto& [url, reference] : form.pictures)
        pictures.insert(ToQ(url), ToQ(reference));
    const QJsonObject args{
        {QStringLiteral("mode"), QStringLiteral("markup")},
        {QStringLiteral("styles"), StylesheetsOf(files)},
        {QStringLiteral("pictures"), pictures},
        {QStringLiteral("rootTags"), form.rootTags},
        {QStringLiteral("declareCharset"), form.declareCharset},
    };
    return FromQMarkup(RunPageScript(browser, args));
}

} // namespace kv::ui
