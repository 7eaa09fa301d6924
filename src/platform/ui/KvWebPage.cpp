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
#include "KvLocalFiles.h"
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
  var leftOut = args.leftOut || {};
  var maxUrl = args.maxUrl || 0;
  var base = kv.baseURI(kv.doc);
  var live = kv.root(kv.doc);
  if (!live) return null;
  var doc = kv.newDocument(kv.implementation(kv.doc), '');
  var root = kv.importNode(doc, live, true);
  var pictures = [], stylesheets = [], oversized = [], seen = {}, seenSheet = {};
  // Stands for a reference that is left out of what is written.
  var GONE = {};
  function has(map, key) { return Object.prototype.hasOwnProperty.call(map, key); }
  function abs(u, b) {
    if (u === null || u === undefined) return null;
    u = String(u).trim();
    if (!u) return null;
    // A data: URI too long for any letter never crosses whole: only its beginning and its length.
    if (maxUrl && u.length > maxUrl && /^data:/i.test(u)) {
      var head = u.slice(0, 64);
      if (!has(seen, head)) { seen[head] = true; oversized.push({ head: head, length: u.length }); }
      return GONE;
    }
    try { return new URL(u, b || base).href; } catch (e) { return null; }
  }
  function picture(u, b) {
    var a = abs(u, b);
    if (a === GONE) return a;
    if (a && has(leftOut, a)) return GONE;
    if (a && !has(seen, a)) { seen[a] = true; pictures.push(a); }
    return a;
  }
  function web(a) { return typeof a === 'string' && /^https?:/i.test(a); }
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
      if (a === GONE) return 'none';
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
    if (a === GONE || (a && has(leftOut, a))) { if (markup) kv.remove(l); return; }
    if (!a) return;
    if (!has(seenSheet, a)) { seenSheet[a] = true; stylesheets.push(a); }
    if (has(styles, a)) {
      var s = kv.create(doc, 'style');
      var media = kv.attr(l, 'media');
      if (media) kv.setAttr(s, 'media', media);
      // A sheet's relative references lead from its own place, or from the page's where it has
      // none of its own (an archive's part named by cid:).
      var sheet = styles[a];
      kv.setText(s, css(sheet.text, sheet.base || base).replace(/<\/(style)/gi, '<\\/$1'));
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
    if (a === GONE) {
      kv.setAttr(img, 'src', '');
      kv.removeAttr(img, 'srcset');
      return;
    }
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
    if (markup && a === GONE) { kv.removeAttr(e, 'background'); return; }
    if (markup && a) { var t = target(a, said); if (t !== said) kv.setAttr(e, 'background', t); }
  });
  if (!markup) {
    return JSON.stringify({ base: base, stylesheets: stylesheets, pictures: pictures, oversized: oversized });
  }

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

bool Hierarchical(const std::string& url)
{
    return kv::StartsText("http:", url) || kv::StartsText("https:", url) || kv::StartsText("file:", url);
}

// Each stylesheet's text and the base its relative references resolve against: the loader's, else
// its own URL where that is a place (an archive's part named by cid: is none), else the page's.
QJsonObject StylesheetsOf(const TKvPageFiles& files)
{
    QJsonObject styles;
    for (const TKvPageFile& f : files.stylesheets) {
        const std::string base = !f.baseUrl.empty() ? f.baseUrl : Hierarchical(f.url) ? f.url : std::string();
        styles.insert(ToQ(f.url),
                      QJsonObject{{QStringLiteral("text"), StylesheetText(f)}, {QStringLiteral("base"), ToQ(base)}});
    }
    return styles;
}

QJsonObject LeftOutOf(const TKvPageFiles& files)
{
    QJsonObject leftOut;
    for (const TKvLeftOutFile& f : files.leftOut)
        leftOut.insert(ToQ(f.url), true);
    return leftOut;
}

// The longest data: URI that crosses from the page: one that holds the largest picture a letter
// may carry, in Base64, with room for its media type.
constexpr double kMaxUrlLength = double(kv::kMaxLetterFileSize) * 4 / 3 + 4096;

std::vector<std::string> Strings(const QJsonValue& v)
{
    std::vector<std::string> r;
    for (const QJsonValue& item : v.toArray())
        r.push_back(FromQ(item.toString()));
    return r;
}

} // namespace

TKvPageFiles GatherPageFiles(const TKvWebBrowser& browser, const TKvPageFileLoader& load, bool checkOnly)
{
    TKvPageFiles files;
    if (!browser.HasDocument())
        return files;
    QJsonObject args{{QStringLiteral("mode"), QStringLiteral("links")}, {QStringLiteral("maxUrl"), kMaxUrlLength}};
    auto links = [&] { return QJsonDocument::fromJson(RunPageScript(browser, args).toUtf8()).object(); };
    QJsonObject found = links();
    files.baseUrl = FromQ(found.value(QStringLiteral("base")).toString());
    if (!load)
        return files;
    std::set<std::string> leftOut;
    auto ask = [&](const TKvPageRef& ref, std::vector<TKvPageFile>& into) {
        TKvPageFile f;
        std::string reason;
        switch (load(ref, f, reason)) {
        case TKvPageFileFound::pfFound:
            f.url = ref.url;
            into.push_back(std::move(f));
            break;
        case TKvPageFileFound::pfLeftOut:
            if (leftOut.insert(ref.url).second)
                files.leftOut.push_back({ref.url, reason});
            break;
        case TKvPageFileFound::pfElsewhere:
            break;
        }
    };
    for (const std::string& url : Strings(found.value(QStringLiteral("stylesheets"))))
        ask({url, true, url.size(), false}, files.stylesheets);
    if (!files.stylesheets.empty() || !files.leftOut.empty()) {
        // Once more with the stylesheets in the page: the pictures they name are the page's too;
        // those of a stylesheet left out are not.
        args.insert(QStringLiteral("styles"), StylesheetsOf(files));
        args.insert(QStringLiteral("leftOut"), LeftOutOf(files));
        found = links();
    }
    for (const std::string& url : Strings(found.value(QStringLiteral("pictures"))))
        ask({url, false, url.size(), checkOnly}, files.pictures);
    for (const QJsonValue& v : found.value(QStringLiteral("oversized")).toArray()) {
        const QJsonObject o = v.toObject();
        const TKvPageRef ref{FromQ(o.value(QStringLiteral("head")).toString()), false,
                             size_t(o.value(QStringLiteral("length")).toDouble()), checkOnly};
        TKvPageFile f;
        std::string reason;
        // The page never lets it through whole, whatever the loader says of its beginning.
        load(ref, f, reason);
        files.leftOut.push_back({ref.url, reason});
    }
    return files;
}

bool PageShowsContent(const TKvWebBrowser& browser)
{
    if (!browser.HasDocument())
        return false;
    for (const char c : browser.ShownText())
        if (static_cast<unsigned char>(c) > ' ')
            return true;
    static const QString kSeen = QStringLiteral(R"JS(
var root = kv.root(kv.doc);
if (!root) return 'none';
if (kv.findOne(root, 'img,svg,picture,video,canvas,table,hr,input,textarea,select,[background]')) return 'seen';
var styled = Array.prototype.slice.call(kv.find(root, 'style,[style]'));
for (var i = 0; i < styled.length; ++i) {
  var e = styled[i];
  var t = kv.nodeName(e) === 'STYLE' ? kv.text(e) : kv.attr(e, 'style');
  if (/url\(/i.test(t || '')) return 'seen';
}
return 'none';
)JS");
    return browser.ReadText(kSeen) == QStringLiteral("seen");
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
        {QStringLiteral("leftOut"), LeftOutOf(files)},
        {QStringLiteral("maxUrl"), kMaxUrlLength},
        {QStringLiteral("rootTags"), form.rootTags},
        {QStringLiteral("declareCharset"), form.declareCharset},
    };
    return FromQMarkup(RunPageScript(browser, args));
}

} // namespace kv::ui
