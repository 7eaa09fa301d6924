/*
 * Reads the page shown in a TKvWebBrowser through one embedded script that works on a detached
 * copy of its document. In "links" mode the script reports the stylesheets, pictures, fonts and
 * overlong data: URIs the page refers to; in "markup" mode it writes the page's markup with known
 * stylesheets inlined and pictures repointed. GatherPageFiles runs the links mode in rounds, each
 * time handing the script the stylesheet texts loaded so far, so that their imports and pictures
 * are named too, and it asks the caller's loader about every reference. Its TKvPageFiles is what
 * PageMarkup later passes back as the script's stylesheets and left-out addresses, with stylesheet
 * bytes decoded by StylesheetText. PageShowsContent separately judges whether the page shows
 * anything at all, waiting for a loading page before looking at its styles.
 */
#include "KvWebPage.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "KvExceptions.h"
#include "KvForms.h"
#include "KvLocalFiles.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "KvUiText.h"
#include "KvWebBrowser.h"

namespace kv::ui {

namespace {

// Walks a copy of the document in a document of its own, which loads nothing, so the live page
// is never touched. args.mode "links" gives, as JSON, the page's stylesheets (those it links and
// those they import, each with its level of @import), its pictures and its web fonts; "markup"
// gives the markup with the given stylesheets inlined and the given pictures pointed elsewhere.
// The stylesheets passed in take part in both: the stylesheets they import and the pictures
// they name count as the page's.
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
  var maxLevel = args.maxLevel || 0;
  var base = kv.baseURI(kv.doc);
  var live = kv.root(kv.doc);
  if (!live) return null;
  var doc = kv.newDocument(kv.implementation(kv.doc), '');
  var root = kv.importNode(doc, live, true);
  var pictures = [], fonts = [], oversized = [], seen = {}, seenFont = {};
  // Stands for a reference that is left out of what is written.
  var GONE = {};
  function has(map, key) { return Object.prototype.hasOwnProperty.call(map, key); }
  function hexDigit(c) { return (c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102); }
  // The bytes a data: URI's data holds once decoded (RFC 2397): its percent-escapes undone, and
  // in Base64 three for every four signs of the alphabet (blanks and padding hold none).
  function dataSize(u) {
    var comma = u.indexOf(',');
    if (comma < 0) return 0;
    var b64 = /;base64$/i.test(u.slice(5, comma)), n = 0;
    for (var i = comma + 1; i < u.length; ++i) {
      var c = u.charCodeAt(i);
      if (c === 37 && i + 2 < u.length && hexDigit(u.charCodeAt(i + 1)) && hexDigit(u.charCodeAt(i + 2))) {
        c = parseInt(u.substr(i + 1, 2), 16);
        i += 2;
      }
      if (!b64) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xD800 && c < 0xDC00 ? (++i, 4) : 3;
      else if ((c >= 65 && c <= 90) || (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 43 || c === 47) ++n;
    }
    return b64 ? Math.floor(n * 3 / 4) : n;
  }
  function abs(u, b) {
    if (u === null || u === undefined) return null;
    u = String(u).trim();
    if (!u) return null;
    // A data: URI too long for any letter never crosses whole: only its beginning, its length
    // and the size of what it holds.
    if (maxUrl && u.length > maxUrl && /^data:/i.test(u)) {
      var head = u.slice(0, 64);
      if (!has(seen, head)) { seen[head] = true; oversized.push({ head: head, length: u.length, size: dataSize(u) }); }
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
  // A font named inline (a data: URI) is part of its stylesheet; any other is asked about.
  function font(u, b) {
    var a = abs(u, b);
    if (a === GONE) return a;
    if (a && has(leftOut, a)) return GONE;
    if (a && !/^data:/i.test(a) && !has(seenFont, a)) { seenFont[a] = true; fonts.push(a); }
    return a;
  }
  // A stylesheet's address: a fragment means nothing to a stylesheet.
  function sheetUrl(u, b) {
    var a = abs(u, b);
    return typeof a === 'string' ? a.replace(/#[\s\S]*$/, '') : a;
  }
  function web(a) { return typeof a === 'string' && /^https?:/i.test(a); }
  // What a written reference says: its replacement; a web address in full, so that it leads
  // there from wherever the page is read; else what it said.
  function target(a, said) {
    if (a && has(refs, a)) return refs[a];
    if (web(a)) return a;
    return said;
  }
  // The text of a CSS string or URL with its escapes undone (CSS Syntax, section 4.3.7).
  function unescapeCss(s) {
    return s.replace(/\\([0-9a-fA-F]{1,6})[ \t\n\r\f]?|\\(\r\n|[\s\S])/g, function (all, hex, ch) {
      if (hex === undefined) return /^[\r\n\f]/.test(ch) ? '' : ch;
      var v = parseInt(hex, 16);
      return v === 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF ? '\uFFFD' : String.fromCodePoint(v);
    });
  }

  // What of a stylesheet's text names other files, in order, each with where it stands: its
  // @import rules and its url() references (those of an @font-face rule name fonts). An @import
  // counts only at the sheet's start, after @charset and @layer statements (CSS Cascade, section
  // 6.1); a later one counts for nothing.
  var scans = {};
  function scan(t) {
    if (has(scans, t)) return scans[t];
    var n = t.length, i = 0, depth = 0, fontDepth = 0, stack = [], items = [];
    var statement = true, imports = true, ruleStart = 0;
    function space(c) { return c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f'; }
    function comment() { var e = t.indexOf('*/', i + 2); i = e < 0 ? n : e + 2; }
    function string() {
      var q = t[i], s = ++i;
      while (i < n && t[i] !== q && t[i] !== '\n') i += t[i] === '\\' ? 2 : 1;
      var v = t.slice(s, Math.min(i, n));
      if (t[i] === q) ++i;
      return v;
    }
    function isUrl() {
      return /^url\(/i.test(t.substr(i, 4)) && (i === 0 || !/[\w\-\\\u0080-\uFFFF]/.test(t[i - 1]));
    }
    function url() {
      i += 4;
      while (i < n && space(t[i])) ++i;
      var said;
      if (t[i] === '"' || t[i] === "'") {
        said = string();
      } else {
        var s = i;
        while (i < n && t[i] !== ')' && !space(t[i])) i += t[i] === '\\' ? 2 : 1;
        said = t.slice(s, Math.min(i, n));
      }
      while (i < n && t[i] !== ')') i += t[i] === '\\' ? 2 : 1;
      if (i < n) ++i;
      return unescapeCss(said);
    }
    // The conditions after an @import's URL: a cascade layer, a supports() condition, media.
    function conditions(c) {
      c = c.replace(/\/\*[\s\S]*?\*\//g, ' ').trim();
      var r = { layer: null, supports: null, media: '' };
      var m = /^layer\(([^)]*)\)/i.exec(c) || /^layer(?![\w\-(\\])/i.exec(c);
      if (m) { r.layer = m[1] === undefined ? '' : m[1].trim(); c = c.slice(m[0].length).trim(); }
      if (/^supports\(/i.test(c)) {
        var d = 0, k = 8;
        for (; k < c.length; ++k) {
          if (c[k] === '(') ++d;
          else if (c[k] === ')' && d-- === 0) break;
        }
        r.supports = c.slice(9, k);
        c = c.slice(k + 1).trim();
      }
      r.media = c;
      return r;
    }
    function importRule() {
      var s = i, said = null, valid = imports, parens = 0;
      i += 7;
      for (;;) {
        while (i < n && space(t[i])) ++i;
        if (t[i] === '/' && t[i + 1] === '*') comment(); else break;
      }
      if (t[i] === '"' || t[i] === "'") said = unescapeCss(string());
      else if (isUrl()) said = url();
      var from = i;
      while (i < n) {
        var c = t[i];
        if (c === '/' && t[i + 1] === '*') { comment(); continue; }
        if (c === '"' || c === "'") { string(); continue; }
        if (c === '\\') { i += 2; continue; }
        if (c === '(') ++parens;
        else if (c === ')') parens = Math.max(0, parens - 1);
        else if (c === ';' && !parens) break;
        else if (c === '{' && !parens) {
          // An @import with a block is no @import: the whole rule goes.
          valid = false;
          for (var d = 0; i < n; ++i) {
            if (t[i] === '{') ++d;
            else if (t[i] === '}' && --d === 0) break;
          }
          break;
        }
        ++i;
      }
      var cond = conditions(t.slice(from, Math.min(i, n)));
      if (i < n) ++i;
      items.push({ start: s, end: i, imp: true, said: said, cond: cond, valid: valid && said !== null });
    }
    while (i < n) {
      var c = t[i];
      if (c === '/' && t[i + 1] === '*') { comment(); continue; }
      if (statement && depth === 0) {
        if (space(c)) { ++i; continue; }
        if (t.substr(i, 4) === '<!--') { i += 4; continue; }
        if (t.substr(i, 3) === '-->') { i += 3; continue; }
        statement = false;
        ruleStart = i;
        var name = (/^@([\w-]+)/.exec(t.substr(i, 64)) || [])[1];
        name = name ? name.toLowerCase() : '';
        if (name === 'import') { importRule(); statement = true; continue; }
        if (name === 'layer') {
          var semi = t.indexOf(';', i), open = t.indexOf('{', i);
          if (open >= 0 && (semi < 0 || open < semi)) imports = false;
        } else if (name !== 'charset') {
          imports = false;
        }
      }
      if (c === '"' || c === "'") { string(); continue; }
      if (c === '\\') { i += 2; continue; }
      if ((c === 'u' || c === 'U') && isUrl()) {
        var s = i, said = url();
        items.push({ start: s, end: i, said: said, font: fontDepth > 0 });
        continue;
      }
      if (c === '{') {
        var isFont = /^@font-face(?![\w-])/i.test(t.slice(ruleStart, i).replace(/\/\*[\s\S]*?\*\//g, '').trim());
        stack.push(isFont);
        if (isFont) ++fontDepth;
        ++depth;
        ruleStart = ++i;
        continue;
      }
      if (c === '}' || c === ';') {
        if (c === '}' && depth > 0) { --depth; if (stack.pop()) --fontDepth; }
        ruleStart = ++i;
        if (depth === 0) statement = true;
        continue;
      }
      ++i;
    }
    scans[t] = items;
    return items;
  }

  // Which @import rules carry their stylesheet into what is written. A stylesheet goes where the
  // reader's cascade has it last: an earlier import of it would only repeat rules that the later
  // one overrides (of two equal rules the later wins), unless the earlier one may go more levels
  // deep. A stylesheet that imports itself through others is not read again, as a browser does
  // not read it again, and none goes deeper than maxLevel. Walked from the page's end to its
  // start, so that the last import of each stylesheet is met first. What is not known yet is
  // asked for: the stylesheets named, each at the lowest level it is named at.
  var keep = {}, levelsLeft = {}, wanted = {};
  function want(u, level) {
    if (!has(styles, u) && !has(leftOut, u) && (!has(wanted, u) || wanted[u] > level)) wanted[u] = level;
  }
  function plan(text, b, id, level, chain) {
    var items = scan(text);
    for (var k = items.length - 1; k >= 0; --k) {
      var it = items[k];
      var u = it.imp && it.valid ? sheetUrl(it.said, b) : null;
      if (typeof u !== 'string') continue;
      want(u, level + 1);
      if (!has(styles, u) || level + 1 > maxLevel || chain.indexOf(u) >= 0) continue;
      var left = maxLevel - level - 1;
      if (has(levelsLeft, u) && levelsLeft[u] >= left) continue;
      levelsLeft[u] = left;
      keep[id + '/' + k] = true;
      plan(styles[u].text, styles[u].base || base, id + '/' + k, level + 1, chain.concat([u]));
    }
  }
  function isStylesheetLink(l) {
    var rel = ' ' + (kv.attr(l, 'rel') || '').toLowerCase().replace(/\s+/g, ' ') + ' ';
    return rel.indexOf(' stylesheet ') >= 0 && rel.indexOf(' alternate ') < 0;
  }
  var containers = Array.prototype.slice.call(kv.find(root, 'style, link[href]'));
  for (var c = containers.length - 1; c >= 0; --c) {
    var e = containers[c];
    if (kv.nodeName(e) === 'STYLE') {
      // What a <style> imports the page names itself, as it names a linked stylesheet.
      plan(kv.text(e), null, 'c' + c, -1, []);
    } else if (isStylesheetLink(e)) {
      var a = sheetUrl(kv.attr(e, 'href'));
      if (typeof a !== 'string') continue;
      want(a, 0);
      if (!has(styles, a)) continue;
      levelsLeft[a] = maxLevel;
      plan(styles[a].text, styles[a].base || base, 'c' + c, 0, [a]);
    }
  }

  // The stylesheets in the order the page names them, for what is asked and reported.
  var named = [], seenNamed = {};
  function name(u) { if (typeof u === 'string' && !has(seenNamed, u)) { seenNamed[u] = true; named.push(u); } }
  // A stylesheet's text as it is written: its imports in place (or gone), its url() references
  // pointed where they lead. b is the stylesheet's own base when it is inlined, whose relative
  // references are then written in full.
  function sheet(text, b, id) {
    var items = scan(text), out = '', at = 0;
    for (var k = 0; k < items.length; ++k) {
      var it = items[k], said = it.said;
      out += text.slice(at, it.start);
      at = it.end;
      if (it.imp) {
        var u = it.valid ? sheetUrl(said, b) : null;
        name(u);
        // Every other @import goes: its stylesheet is on the web, left out, or imported elsewhere.
        if (!has(keep, id + '/' + k)) continue;
        var s = styles[u], cond = it.cond;
        var inner = sheet(s.text, s.base || base, id + '/' + k);
        if (cond.layer !== null) inner = '@layer' + (cond.layer ? ' ' + cond.layer : '') + ' {\n' + inner + '\n}';
        if (cond.supports !== null) inner = '@supports (' + cond.supports + ') {\n' + inner + '\n}';
        if (cond.media && !/^all$/i.test(cond.media)) inner = '@media ' + cond.media + ' {\n' + inner + '\n}';
        out += inner;
        continue;
      }
      var whole = text.slice(it.start, it.end);
      var a = said ? (it.font ? font(said, b) : picture(said, b)) : null;
      if (!markup || !said) { out += whole; continue; }
      if (a === GONE) { out += 'none'; continue; }
      var to = target(a, b && a ? a : said);
      // Single quotes: in a style attribute double ones would stand as "&quot;", which readers
      // that look for cid: references in the markup may not take apart.
      out += to === said ? whole : "url('" + to.replace(/['\\\n]/g, function (ch) { return ch === '\n' ? '\\a ' : '\\' + ch; }) + "')";
    }
    return out + text.slice(at);
  }
  function each(node, selector, fn) { Array.prototype.slice.call(kv.find(node, selector)).forEach(fn); }
  function safe(text) { return text.replace(/<\/(style)/gi, '<\\/$1'); }

  each(root, 'style', function (s) {
    var t = sheet(kv.text(s), null, 'c' + containers.indexOf(s));
    if (markup) kv.setText(s, safe(t));
  });
  each(root, '[style]', function (e) {
    var t = sheet(kv.attr(e, 'style'), null, 'attribute');
    if (markup) kv.setAttr(e, 'style', t);
  });
  each(root, 'link[href]', function (l) {
    if (!isStylesheetLink(l)) return;
    var a = sheetUrl(kv.attr(l, 'href'));
    name(a);
    if (a === GONE || (a && has(leftOut, a))) { if (markup) kv.remove(l); return; }
    if (!a) return;
    if (has(styles, a)) {
      var s = kv.create(doc, 'style');
      var media = kv.attr(l, 'media');
      if (media) kv.setAttr(s, 'media', media);
      // A sheet's relative references lead from its own place, or from the page's where it has
      // none of its own (an archive's part named by cid:).
      kv.setText(s, safe(sheet(styles[a].text, styles[a].base || base, 'c' + containers.indexOf(l))));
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
    var stylesheets = [];
    named.forEach(function (u) { if (has(wanted, u)) { stylesheets.push({ url: u, level: wanted[u] }); delete wanted[u]; } });
    for (var w in wanted) if (has(wanted, w)) stylesheets.push({ url: w, level: wanted[w] });
    return JSON.stringify({ base: base, stylesheets: stylesheets, pictures: pictures, fonts: fonts, oversized: oversized });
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
// Local stylesheets come in milliseconds; a page whose stylesheets take this long shows nothing
// of theirs to its reader either.
constexpr qint64 kStylesheetsWaitMs = 10000;

// The script's answer; EKvDocumentReadError when the page gave none.
QString RunPageScript(const TKvWebBrowser& browser, const QJsonObject& args)
{
    // kPageScript ends in "})", so appending "(", the arguments and ");" turns it into "return
    // (function (args) {...})(args);". Compact JSON is a valid JavaScript object literal, so the
    // arguments arrive as a ready object and the script parses nothing.
    const QString call = QString::fromUtf8(kPageScript) + QLatin1Char('(') +
                         QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)) + QStringLiteral(");");
    // The call may run for up to kScriptTimeoutMs, 60 000 ms.
    return browser.ReadText(call, kScriptTimeoutMs);
}

// Lowers only the ASCII letters A to Z, whatever the locale. Every other byte, including those of
// multibyte UTF-8 sequences, is kept, so the string keeps its length and offsets found in it match
// the original.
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
    // Lowered first so that "Charset=" and "CHARSET=" are found too; the value returned is
    // therefore lower case as well.
    const std::string lower = LowerAscii(mimeType);
    // The first "charset=" anywhere in the string counts. For "text/css; charset=UTF-8" it stands
    // at 10, and the value starts 8 bytes later, at "utf-8".
    const size_t at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    std::string value = lower.substr(at + 8);
    // A quoted value runs to the next quote of the same kind, so "charset='koi8-r'" gives koi8-r.
    // With no closing quote, the rest of the string after the opening quote is returned.
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
        const size_t end = value.find(value[0], 1);
        return value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    // An unquoted value ends at the first semicolon, space or tab: "charset=utf-8; x=y" gives
    // "utf-8". A value that runs to the end is taken whole.
    const size_t end = value.find_first_of("; \t");
    return end == std::string::npos ? value : value.substr(0, end);
}

// Only these three schemes are treated as having a path that relative references resolve against.
// For any other, such as cid:, StylesheetsOf leaves the base empty.
bool Hierarchical(const std::string& url)
{
    return kv::StartsText("http:", url) || kv::StartsText("https:", url) || kv::StartsText("file:", url);
}

// Each stylesheet's text and the base its relative references resolve against: the loader's, else
// its own URL where that is a place (an archive's part named by cid: is none), else the page's.
QJsonObject StylesheetsOf(const TKvPageFiles& files)
{
    // Keyed by the stylesheet's URL, which is how the script looks them up; of two files with one
    // URL, the later inserted replaces the earlier.
    QJsonObject styles;
    for (const TKvPageFile& f : files.stylesheets) {
        // The loader's baseUrl wins. A non-hierarchical URL leaves the base empty, and the script
        // then falls back to the page's base (it reads styles[u].base || base).
        const std::string base = !f.baseUrl.empty() ? f.baseUrl : Hierarchical(f.url) ? f.url : std::string();
        // Each text comes from StylesheetText, so the script sees the sheet without a byte order
        // mark or leading @charset rule.
        styles.insert(ToQ(f.url),
                      QJsonObject{{QStringLiteral("text"), StylesheetText(f)}, {QStringLiteral("base"), ToQ(base)}});
    }
    return styles;
}

// Only the keys matter: the script tests leftOut with hasOwnProperty and never reads the true
// stored with them.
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

// Each item's string value. QJsonValue::toArray gives an empty array for a non-array and toString
// an empty string for a non-string, so unexpected input yields no items or empty entries rather
// than an error.
std::vector<std::string> Strings(const QJsonValue& v)
{
    std::vector<std::string> r;
    for (const QJsonValue& item : v.toArray())
        r.push_back(FromQ(item.toString()));
    return r;
}

} // namespace

// A stylesheet's text: in the charset its media type names, else the one its @charset rule names
// (CSS Syntax, section 3.2), else UTF-8 when it is, else windows-1251.
QString StylesheetText(const TKvPageFile& file)
{
    // A file with no bytes is read as an empty stylesheet.
    std::string_view bytes = file.bytes ? std::string_view(*file.bytes) : std::string_view();
    // The media type's charset comes first; only the byte order mark below can override it.
    std::string charset = CharsetParameter(file.mimeType);
    // A UTF-8 byte order mark overrides the media type, and it is removed as well. Left in, it
    // would decode to U+FEFF ahead of the first rule; the script's scanner does not skip that as a
    // blank, so a leading @import would no longer be read as an @import.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        charset = "utf-8";
    }
    // The rule names the bytes' charset and means nothing once the text stands in a page, where
    // it would only contradict the page's own.
    if (bytes.substr(0, 10) == "@charset \"") {
        // The rule is recognised only in the exact form @charset "name"; with its closing quote
        // and semicolon within 50 bytes. For @charset "UTF-8"; end is 15, the name is bytes 10 to
        // 14, and 17 bytes are removed.
        const size_t end = bytes.find("\";", 10);
        if (end != std::string_view::npos && end < 50) {
            // A charset from the media type or the byte order mark outranks the rule, which is
            // then dropped unread.
            if (charset.empty())
                charset = LowerAscii(std::string(bytes.substr(10, end - 10)));
            bytes.remove_prefix(end + 2);
        }
    }
    // With no charset named anywhere, valid UTF-8 is read as UTF-8 and anything else as
    // windows-1251.
    if (charset.empty())
        charset = kv::IsValidUtf8(bytes) ? "utf-8" : "windows-1251";
    // Both names of that charset are converted by ToQ rather than by a QStringDecoder.
    if (charset == "windows-1251" || charset == "cp1251")
        return ToQ(bytes);
    // QStringDecoder takes the charset by name. A name Qt does not know gives an invalid decoder,
    // and the text is then decoded as UTF-8.
    QStringDecoder decoder(charset.c_str());
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Utf8);
    return decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

// Without a document nothing is gathered, and without a loader only the page's base is.
TKvPageFiles GatherPageFiles(const TKvWebBrowser& browser, const TKvPageFileLoader& load, bool checkOnly)
{
    TKvPageFiles files;
    if (!browser.HasDocument())
        return files;
    // The first run passes neither styles nor leftOut. It therefore names only the stylesheets the
    // page links or its <style> elements import (all at level 0), and the pictures and fonts of
    // the markup and of those <style> elements.
    QJsonObject args{{QStringLiteral("mode"), QStringLiteral("links")},
                     {QStringLiteral("maxUrl"), kMaxUrlLength},
                     {QStringLiteral("maxLevel"), kv::kMaxStylesheetImportLevel}};
    // args is captured by reference, so each call sees the styles and leftOut inserted since the
    // last one. Output that is not valid JSON parses to an empty object, which reads as a page
    // that names nothing.
    auto links = [&] { return QJsonDocument::fromJson(RunPageScript(browser, args).toUtf8()).object(); };
    QJsonObject found = links();
    // The base is recorded even when no loader is given.
    files.baseUrl = FromQ(found.value(QStringLiteral("base")).toString());
    if (!load)
        return files;
    // Keeps files.leftOut from holding the same stylesheet or picture address twice across rounds.
    std::set<std::string> leftOut;
    // Receives what the loader gives for references whose contents are not kept: stylesheets
    // deeper than the import limit, and fonts.
    std::vector<TKvPageFile> unused;
    // A found file gets the reference's URL, whatever the loader put there. A left-out one is
    // recorded once with the loader's reason. pfElsewhere records nothing, so the script leaves
    // that reference as the page has it, or writes it in full where it is a web address.
    auto ask = [&](const TKvPageRef& ref, std::vector<TKvPageFile>& into) {
        TKvPageFile f;
        std::string reason;
        switch (load(ref, f, reason)) {
        case TKvPageFileFound::pfFound:
            f.url = ref.url;
            into.push_back(std::move(f));
            break;
        case TKvPageFileFound::pfLeftOut:
            // insert().second is false for an address already recorded, so only the first reason
            // for it is kept.
            if (leftOut.insert(ref.url).second)
                files.leftOut.push_back({ref.url, reason});
            break;
        case TKvPageFileFound::pfElsewhere:
            break;
        }
    };
    // The page's stylesheets, then those they import, one level more each time, until no new one
    // is named. One named deeper than any may go never goes, whatever the loader says of it.
    std::set<std::string> asked;
    // Round r asks about the stylesheets first named at import level r. Level
    // kMaxStylesheetImportLevel + 1 is still asked, but into unused, which bounds the loop at
    // kMaxStylesheetImportLevel + 2 rounds; with a limit of 2, rounds 0 to 3 run.
    for (int round = 0; round <= kv::kMaxStylesheetImportLevel + 1; ++round) {
        // Counted over both lists, so a round that neither found nor left out a stylesheet ends
        // the loop. That includes a round with only pfElsewhere answers or only answers put into
        // unused, since the script would then have nothing new to read.
        const size_t before = files.stylesheets.size() + files.leftOut.size();
        for (const QJsonValue& v : found.value(QStringLiteral("stylesheets")).toArray()) {
            const QJsonObject o = v.toObject();
            TKvPageRef ref;
            ref.url = FromQ(o.value(QStringLiteral("url")).toString());
            ref.kind = kv::TKvPageRefKind::rkStylesheet;
            // A stylesheet reference's length is that of its URL.
            ref.length = ref.url.size();
            // The script reports each stylesheet at the lowest import level it is named at.
            ref.importLevel = o.value(QStringLiteral("level")).toInt();
            // Each run lists again every named stylesheet the script has no text for and that is
            // not left out, so the asked set limits each URL to one question across all rounds.
            if (asked.insert(ref.url).second)
                ask(ref, ref.importLevel > kv::kMaxStylesheetImportLevel ? unused : files.stylesheets);
        }
        if (files.stylesheets.size() + files.leftOut.size() == before)
            break;
        // Once more with the stylesheets in the page: the stylesheets they import and the pictures
        // they name are the page's too; those of a stylesheet left out are not.
        args.insert(QStringLiteral("styles"), StylesheetsOf(files));
        args.insert(QStringLiteral("leftOut"), LeftOutOf(files));
        // After the loop, found holds the answer of a run that had every found stylesheet, so its
        // pictures and fonts include those the stylesheets name.
        found = links();
    }
    // Pictures keep the caller's checkOnly, and the found ones are kept in files.pictures.
    for (const std::string& url : Strings(found.value(QStringLiteral("pictures"))))
        ask({url, kv::TKvPageRefKind::rkPicture, url.size(), checkOnly}, files.pictures);
    // Fonts are always only checked, and their files are dropped. What matters is whether a font
    // is left out, which makes the markup write none in place of its url().
    for (const std::string& url : Strings(found.value(QStringLiteral("fonts"))))
        ask({url, kv::TKvPageRefKind::rkFont, url.size(), true}, unused);
    // The script reports an overlong data: URI by its first 64 characters, its full length and its
    // decoded size, which reach the loader as url, length and dataSize; kind keeps the default of
    // TKvPageRef.
    for (const QJsonValue& v : found.value(QStringLiteral("oversized")).toArray()) {
        const QJsonObject o = v.toObject();
        TKvPageRef ref;
        ref.url = FromQ(o.value(QStringLiteral("head")).toString());
        ref.length = size_t(o.value(QStringLiteral("length")).toDouble());
        ref.checkOnly = checkOnly;
        ref.dataSize = int64_t(o.value(QStringLiteral("size")).toDouble());
        TKvPageFile f;
        std::string reason;
        // The page never lets it through whole, whatever the loader says of its beginning.
        load(ref, f, reason);
        // Added directly, bypassing the leftOut set, with the loader's reason; the script already
        // reports each head once.
        files.leftOut.push_back({ref.url, reason});
    }
    return files;
}

// A browser without a document shows nothing.
bool PageShowsContent(const TKvWebBrowser& browser)
{
    if (!browser.HasDocument())
        return false;
    // Bytes are compared unsigned, so any byte of a multibyte UTF-8 character counts as text; only
    // spaces and control characters do not.
    for (const char c : browser.ShownText())
        if (static_cast<unsigned char>(c) > ' ')
            return true;
    // Without text of its own a page shows what its stylesheets give it, which it has only once
    // they have come; a load that never ends is judged by what came.
    QElapsedTimer waited;
    waited.start();
    // HandleMessage keeps the application's messages flowing so the load can go on; any other
    // pending events are handled during the wait too.
    while (browser.ReadyState() != TKvWebBrowser::rsComplete && waited.elapsed() < kStylesheetsWaitMs)
        Application()->HandleMessage();
    // Built once, at the first call. The script says 'seen' at the first cheap sign: an element
    // that shows itself or any style naming url(). Only then does it check laid-out text and
    // computed styles element by element. A ::before or ::after whose content is an empty string
    // counts as nothing.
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
// The text once more as the document lays it out when asked: the browser may not have shown a
// page whose stylesheets are still on their way.
var body = kv.body(kv.doc);
if (body && /\S/.test(kv.outerText(body) || '')) return 'seen';
// What the stylesheets show without any text: a background (the root's and the body's cover the
// whole page, any other element's its box), a border or list marker picture, generated content.
function sized(e) { var r = kv.rect(e); return r.width > 0 && r.height > 0; }
var all = kv.find(root, '*');
for (var k = 0; k < all.length; ++k) {
  var el = all[k], s = kv.computed(el);
  if (kv.prop(s, 'background-image') !== 'none' && (el === root || el === body || sized(el))) return 'seen';
  if (kv.prop(s, 'border-image-source') !== 'none' && sized(el)) return 'seen';
  if (kv.prop(s, 'list-style-image') !== 'none' && kv.prop(s, 'display') === 'list-item') return 'seen';
  for (var p = 0; p < 2; ++p) {
    var c = kv.prop(kv.computed(el, p ? '::after' : '::before'), 'content');
    if (c && c !== 'none' && c !== 'normal' && !/^(""|'')$/.test(c)) return 'seen';
  }
}
return 'none';
)JS");
    // Any answer other than "seen", including 'none' for a document without a root element, is
    // judged as showing nothing.
    return browser.ReadText(kSeen) == QStringLiteral("seen");
}

// A browser without a document gives empty markup.
std::string PageMarkup(const TKvWebBrowser& browser, const TKvPageFiles& files, const TKvMarkupForm& form)
{
    if (!browser.HasDocument())
        return {};
    // form.pictures maps a picture's absolute URL to what the markup is to name instead. The
    // script writes it into img src (dropping srcset, sizes and a surrounding <picture>'s
    // sources), into background attributes and into stylesheet url() references.
    QJsonObject pictures;
    for (const auto& [url, reference] : form.pictures)
        pictures.insert(ToQ(url), ToQ(reference));
    // Stylesheets not among files.stylesheets stay linked, with web addresses written in full, and
    // addresses in leftOut are removed from the markup. rootTags chooses the root's outerHTML over
    // its innerHTML. declareCharset replaces charset declarations with one <meta charset> at the
    // head's start; otherwise the existing declarations are rewritten to name windows-1251.
    const QJsonObject args{
        {QStringLiteral("mode"), QStringLiteral("markup")},
        {QStringLiteral("styles"), StylesheetsOf(files)},
        {QStringLiteral("pictures"), pictures},
        {QStringLiteral("leftOut"), LeftOutOf(files)},
        {QStringLiteral("maxUrl"), kMaxUrlLength},
        {QStringLiteral("maxLevel"), kv::kMaxStylesheetImportLevel},
        {QStringLiteral("rootTags"), form.rootTags},
        {QStringLiteral("declareCharset"), form.declareCharset},
    };
    // The script's answer is the document's DOCTYPE followed by the markup. The DOCTYPE is present
    // only when the document has one or was rendered in standards mode.
    return FromQMarkup(RunPageScript(browser, args));
}

} // namespace kv::ui
