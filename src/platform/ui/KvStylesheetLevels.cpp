#include "KvStylesheetLevels.h"

#include <algorithm>

#include "KvSysUtils.h"

namespace kv::ui {

namespace {

bool IsCssSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// The text of a CSS string or URL with its escapes undone (CSS Syntax, section 4.3.7).
QString Unescaped(QStringView s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != u'\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        qsizetype k = i + 1;
        while (k < s.size() && k < i + 7 && s[k].unicode() < 128 && kv::HexDigitValue(s[k].toLatin1()) >= 0)
            ++k;
        if (k == i + 1) {
            if (s[k] != u'\n' && s[k] != u'\r' && s[k] != u'\f')
                out += s[k];
            i = k;
            continue;
        }
        bool ok = false;
        const uint v = s.sliced(i + 1, k - i - 1).toUInt(&ok, 16);
        const char32_t code = !ok || v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF ? 0xFFFD : v;
        out += QString::fromUcs4(&code, 1);
        i = k < s.size() && IsCssSpace(s[k]) ? k : k - 1;
    }
    return out;
}

class TScanner {
public:
    explicit TScanner(QStringView t) : t_(t) {}

    bool AtEnd() const { return i_ >= t_.size(); }
    bool At(QStringView s) const { return t_.sliced(i_).startsWith(s, Qt::CaseInsensitive); }
    QChar Here() const { return AtEnd() ? QChar() : t_[i_]; }
    void Next() { ++i_; }

    // Past blanks, comments and the comment marks of old style sheets in pages.
    void SkipSpace()
    {
        for (;;) {
            while (!AtEnd() && IsCssSpace(t_[i_]))
                ++i_;
            if (At(u"/*"))
                SkipComment();
            else if (At(u"<!--"))
                i_ += 4;
            else if (At(u"-->"))
                i_ += 3;
            else
                return;
        }
    }
    QString Name()
    {
        const qsizetype from = i_;
        while (!AtEnd() && (t_[i_].isLetterOrNumber() || t_[i_] == u'-' || t_[i_] == u'_'))
            ++i_;
        return t_.sliced(from, i_ - from).toString().toLower();
    }
    // A string or a url() at this place, its escapes undone; empty when there is neither.
    QString Url()
    {
        if (Here() == u'"' || Here() == u'\'')
            return String();
        if (!At(u"url("))
            return {};
        i_ += 4;
        SkipSpace();
        if (Here() == u'"' || Here() == u'\'') {
            const QString s = String();
            while (!AtEnd() && t_[i_] != u')')
                ++i_;
            return s;
        }
        const qsizetype from = i_;
        while (!AtEnd() && t_[i_] != u')' && !IsCssSpace(t_[i_]))
            i_ += t_[i_] == u'\\' ? 2 : 1;
        return Unescaped(t_.sliced(from, std::min(i_, t_.size()) - from));
    }
    // Past the statement's closing ";"; false when a block comes first (the statement is a rule
    // with a body).
    bool EndStatement()
    {
        int parens = 0;
        while (!AtEnd()) {
            const QChar c = t_[i_];
            if (At(u"/*")) {
                SkipComment();
                continue;
            }
            if (c == u'"' || c == u'\'') {
                String();
                continue;
            }
            if (c == u'\\') {
                i_ += 2;
                continue;
            }
            if (c == u'(')
                ++parens;
            else if (c == u')' && parens > 0)
                --parens;
            else if (c == u';' && parens == 0) {
                ++i_;
                return true;
            } else if (c == u'{' && parens == 0)
                return false;
            ++i_;
        }
        return true;
    }

    // Past the block at this place, and the blocks it holds.
    void SkipBlock()
    {
        for (int depth = 0; !AtEnd(); ++i_) {
            if (t_[i_] == u'{')
                ++depth;
            else if (t_[i_] == u'}' && --depth == 0) {
                ++i_;
                return;
            }
        }
    }

private:
    void SkipComment()
    {
        const qsizetype end = t_.indexOf(u"*/", i_ + 2);
        i_ = end < 0 ? t_.size() : end + 2;
    }
    QString String()
    {
        const QChar quote = t_[i_];
        const qsizetype from = ++i_;
        while (!AtEnd() && t_[i_] != quote && t_[i_] != u'\n')
            i_ += t_[i_] == u'\\' ? 2 : 1;
        const QString s = Unescaped(t_.sliced(from, std::min(i_, t_.size()) - from));
        if (Here() == quote)
            ++i_;
        return s;
    }

    QStringView t_;
    qsizetype i_ = 0;
};

} // namespace

std::vector<QString> StylesheetImports(QStringView text)
{
    std::vector<QString> urls;
    TScanner s(text);
    for (;;) {
        s.SkipSpace();
        if (s.Here() != u'@')
            break;
        s.Next();
        const QString name = s.Name();
        if (name == QLatin1String("import")) {
            s.SkipSpace();
            const QString url = s.Url();
            // One with a block is no @import, and counts for nothing.
            if (s.EndStatement()) {
                if (!url.isEmpty())
                    urls.push_back(url);
            } else {
                s.SkipBlock();
            }
            continue;
        }
        if ((name != QLatin1String("charset") && name != QLatin1String("layer")) || !s.EndStatement())
            break;
    }
    return urls;
}

QString TKvStylesheetLevels::Key(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

int TKvStylesheetLevels::LevelOf(const QUrl& url) const
{
    return levels_.value(Key(url), 0);
}

void TKvStylesheetLevels::Given(int level, QStringView text, const QUrl& base)
{
    for (const QString& said : StylesheetImports(text)) {
        const QString key = Key(base.resolved(QUrl(said.trimmed())));
        const auto it = levels_.constFind(key);
        if (it == levels_.constEnd() || *it > level + 1)
            levels_.insert(key, level + 1);
    }
}

} // namespace kv::ui
