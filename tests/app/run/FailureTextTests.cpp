// How the report words the failure of one letter: every reason the run can give, whether the
// session may still say QUIT after the failure, which failures end the run, and the password kept
// out of the reason.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KvIOHandler.h"
#include "KvReplySMTP.h"
#include "KvTCPConnection.h"
#include "client/KvExplicitTLSClientServerBase.h"
#include "message/KvAttachmentFile.h"
#include "run/FailureText.h"
#include "run/RunText.h"
#include "smtp/KvSMTP.h"

namespace {

// Converts a UTF-8 literal through kv::run::Text into the encoding the run's own texts use, so
// that an expected reason compares byte for byte with what FailureText returns.
std::string Ansi(std::u8string_view text)
{
    return kv::run::Text(text);
}

// Keeps the literal's UTF-8 bytes unchanged, only viewing char8_t as char; it stands for a server
// that repeats the password in UTF-8, beside Ansi's converted form.
std::string U8(std::u8string_view text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Builds an enhanced status code from its text, such as "5.1.1", so that a reply row can carry
// one.
TKvSMTPEnhancedCode Enhanced(const std::string& text)
{
    TKvSMTPEnhancedCode code;
    code.SetReplyAsStr(text);
    return code;
}

// Wraps any thrown value, even a plain int, as an exception_ptr, so that every row reaches the
// functions under test through the same parameter type.
template <class E> std::exception_ptr Failure(E e)
{
    return std::make_exception_ptr(std::move(e));
}

// The reply time-out the session ran with, which the time-out's reason names.
constexpr int kTimeout = 2500;

} // namespace

// Each row is checked against four calls: the reason's wording, whether QUIT may follow, the stop
// line of an ordinary failure, and the stop line when the session's login was refused.
TEST(FailureText, EveryFailureHasItsReasonItsFarewellAndItsStopRule)
{
    const std::string loginStop =
        Ansi(u8"> Сервер отклонил вход: отсылка писем остановлена, проверьте логин и пароль в настройках");
    // Shared by both EKvSMTPLoginNotOffered rows, whether the server offers no mechanism or only
    // others.
    const std::string notOfferedStop = Ansi(
        u8"> Сервер не предлагает вход AUTH LOGIN: отсылка писем остановлена, проверьте сервер и вход в настройках");
    const std::string sizeStop = Ansi(u8"> Письмо больше, чем принимает сервер: отсылка писем остановлена");
    // One wording for two failures: a login that needs STARTTLS first, and STARTTLS not offered at
    // all. Only the first keeps the farewell.
    const std::string noEncryption = Ansi(u8"сервер не предлагает шифрование (STARTTLS), пароль не отправлен");
    // The fallback reason for empty engine text, empty std::exception text, and a thrown value
    // that is no exception class.
    const std::string noDescription = Ansi(u8"ошибка без описания");
    const std::string host = "mx.example.org";
    // The fields after reason have defaults, so a row may stop after its reason or its farewell
    // flag; brace initialisation fills the fields in declaration order.
    struct Row {
        const char* name;
        std::exception_ptr failure;
        std::string reason;
        // The session may still be ended with QUIT: the server is known to listen at a command.
        bool farewell = false;
        // The line that ends the run; where the session's login was refused, when that differs.
        std::string stop{};
        // Left empty, the stop line is the same as for an ordinary failure. The 535, 534 and 530
        // rows give stop "" and loginStop here, so those codes end the run only when the login was
        // refused. The 454 row gives "" explicitly and never ends it.
        std::optional<std::string> stopAfterRefusedLogin{};
    };
    // Read a row's trailing values by field order. For example, {"no AUTH at all", ..., true,
    // notOfferedStop} sets farewell true and stop to notOfferedStop, which then holds in both stop
    // checks.
    const std::vector<Row> rows = {
        // The server's refusal, as it said it: code, enhanced code, text on one line.
        {"reply", Failure(EKvSMTPReplyError(550, "no such user here\r\n", Enhanced("5.1.1"))),
         "550 5.1.1 no such user here", true},
        {"reply whose enhanced code is an earlier reply's (another class)",
         Failure(EKvSMTPReplyError(421, "shutting down\r\n", Enhanced("2.0.0"))), "421 shutting down", true},
        {"reply of several lines, without enhanced code",
         Failure(EKvSMTPReplyError(554, "first line\r\nsecond\t line  \r\n", TKvSMTPEnhancedCode())),
         "554 first line second line", true},
        {"reply without text", Failure(EKvSMTPReplyError(451, "", Enhanced("4.3.0"))), "451 4.3.0", true},
        // A login refused for good ends the run; the same codes to another command do not.
        {"535 credentials", Failure(EKvSMTPReplyError(535, "bad credentials\r\n", Enhanced("5.7.8"))),
         "535 5.7.8 bad credentials", true, "", loginStop},
        {"534 mechanism too weak", Failure(EKvSMTPReplyError(534, "too weak\r\n", Enhanced("5.7.9"))),
         "534 5.7.9 too weak", true, "", loginStop},
        {"530 login required", Failure(EKvSMTPReplyError(530, "authentication required\r\n", Enhanced("5.7.0"))),
         "530 5.7.0 authentication required", true, "", loginStop},
        {"454 temporary", Failure(EKvSMTPReplyError(454, "try again later\r\n", Enhanced("4.7.0"))),
         "454 4.7.0 try again later", true, "", ""},
        {"no STARTTLS for a login", Failure(EKvSMTPEncryptionRequired()), noEncryption, true},
        {"no AUTH at all", Failure(EKvSMTPLoginNotOffered({})),
         Ansi(u8"сервер не предлагает вход AUTH LOGIN (и никакого другого)"), true, notOfferedStop},
        {"other mechanisms only", Failure(EKvSMTPLoginNotOffered({"PLAIN", "CRAM-MD5"})),
         Ansi(u8"сервер не предлагает вход AUTH LOGIN (предлагает: PLAIN, CRAM-MD5)"), true, notOfferedStop},
        {"over the size limit", Failure(EKvSMTPMessageTooLarge(2048, 1000)),
         Ansi(u8"письмо занимает 2048 байт, а сервер принимает не больше 1000 байт"), true, sizeStop},
        {"STARTTLS not offered", Failure(EKvTLSClientTLSNotAvailable()), noEncryption},
        {"STARTTLS refused", Failure(EKvTLSClientTLSNotAvailable("refused", true)),
         Ansi(u8"сервер отказал в переходе на шифрованное соединение (STARTTLS)")},
        {"TLS switch failed", Failure(EKvTLSClientTLSHandShakeFailed()),
         Ansi(u8"не удалось установить шифрованное соединение с сервером")},
        // An attachment, by what is wrong with its file.
        {"attachment missing", Failure(EKvAttachmentFileError("x", affMissing, "/tmp/a.txt", ENOENT)),
         Ansi(u8"файл вложения не найден: /tmp/a.txt")},
        {"attachment unreadable", Failure(EKvAttachmentFileError("x", affUnreadable, "/tmp/a.txt", EACCES)),
         Ansi(u8"файл вложения не открывается для чтения: /tmp/a.txt")},
        {"attachment no regular file", Failure(EKvAttachmentFileError("x", affNotRegular, "/tmp/pipe", 0)),
         Ansi(u8"вложение не является обычным файлом: /tmp/pipe")},
        {"attachment read failed", Failure(EKvAttachmentFileError("x", affReadFailed, "/tmp/a.txt", EIO)),
         Ansi(u8"ошибка чтения файла вложения: /tmp/a.txt")},
        {"attachment changed", Failure(EKvAttachmentFileError("x", affTruncated, "/tmp/a.txt", 0)),
         Ansi(u8"файл вложения изменился во время отправки: /tmp/a.txt")},
        {"attachment fault without words",
         Failure(EKvAttachmentFileError("Attachment file cannot be sent.", TKvAttachmentFileFault(7), "/tmp/a", 0)),
         "Attachment file cannot be sent."},
        // The network.
        {"connect time-out", Failure(EKvConnectTimeout()), Ansi(u8"сервер не принял подключение за отведённое время")},
        {"reply time-out", Failure(EKvReadTimeout()), Ansi(u8"сервер не ответил за отведённое время (2500 мс)")},
        {"closed by the server", Failure(EKvConnClosedGracefully()), Ansi(u8"сервер закрыл соединение")},
        {"certificate of an untrusted issuer", Failure(EKvTLSVerifyError("x", tvfUntrustedIssuer, host)),
         Ansi(u8"сертификат сервера mx.example.org не заверен доверенным центром сертификации")},
        {"certificate expired", Failure(EKvTLSVerifyError("x", tvfExpired, host)),
         Ansi(u8"срок действия сертификата сервера mx.example.org истёк")},
        {"certificate not yet valid", Failure(EKvTLSVerifyError("x", tvfNotYetValid, host)),
         Ansi(u8"сертификат сервера mx.example.org ещё не вступил в силу")},
        {"certificate for another name", Failure(EKvTLSVerifyError("x", tvfNameMismatch, host)),
         Ansi(u8"сертификат выдан не на имя сервера mx.example.org")},
        {"certificate failing otherwise", Failure(EKvTLSVerifyError("certificate\r\nrevoked", tvfOther, host)),
         Ansi(u8"сертификат сервера mx.example.org не прошёл проверку (certificate revoked)")},
        {"TLS handshake", Failure(EKvTLSHandshakeError("wrong version number")),
         Ansi(u8"не удалось установить шифрованное соединение: wrong version number")},
        {"name not found", Failure(EKvResolveError("Name or service not known", EAI_NONAME)),
         Ansi(u8"не удалось найти сервер: Name or service not known")},
        {"connection refused", Failure(EKvSocketError("Connection refused", ECONNREFUSED)),
         Ansi(u8"сервер отверг подключение (порт закрыт): Connection refused")},
        {"connection reset", Failure(EKvSocketError("Connection reset by peer", ECONNRESET)),
         Ansi(u8"сервер оборвал соединение: Connection reset by peer")},
        {"broken pipe", Failure(EKvSocketError("Broken pipe", EPIPE)),
         Ansi(u8"сервер оборвал соединение: Broken pipe")},
        {"host unreachable", Failure(EKvSocketError("No route to host", EHOSTUNREACH)),
         Ansi(u8"сервер недоступен: No route to host")},
        {"network unreachable", Failure(EKvSocketError("Network is unreachable", ENETUNREACH)),
         Ansi(u8"сервер недоступен: Network is unreachable")},
        {"other socket error", Failure(EKvClosedSocket()), Ansi(u8"ошибка соединения: Not Connected")},
        // The settings.
        {"no server", Failure(EKvHostRequired()), Ansi(u8"не указан сервер")},
        {"no port", Failure(EKvPortRequired()), Ansi(u8"не указан порт")},
        // Anything else: its own text on one line, whole.
        {"engine error", Failure(EKvException("two\r\nlines")), "two lines"},
        {"engine error holding a NUL", Failure(EKvException(std::string("before\0after", 12))),
         std::string("before\0after", 12)},
        {"engine error without text", Failure(EKvException("")), noDescription},
        {"other error", Failure(std::runtime_error("out of memory")), "out of memory"},
        {"other error without text", Failure(std::runtime_error("")), noDescription},
        {"no error class at all", Failure(42), noDescription},
    };
    // SCOPED_TRACE adds the row's name to any failing expectation, so a mismatch in the long table
    // points to its row.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // kTimeout goes in as the time-out the session ran with; the reply time-out row's reason
        // names it as "2500 мс".
        EXPECT_EQ(kv::run::FailureText(r.failure, kTimeout), r.reason);
        // Per the table, QUIT may still follow every SMTP reply and SMTP-level refusal (encryption
        // required, login not offered, size over the limit). It may not follow any TLS,
        // attachment, network, settings or other failure.
        EXPECT_EQ(kv::run::FarewellAfter(r.failure), r.farewell);
        // An empty string means the run goes on to the next recipient. A non-empty one is the line
        // that ends the run after this recipient.
        EXPECT_EQ(kv::run::RunStopText(r.failure, false), r.stop);
        // With the refused-login flag set, a row without stopAfterRefusedLogin expects the same
        // line as without the flag.
        EXPECT_EQ(kv::run::RunStopText(r.failure, true), r.stopAfterRefusedLogin.value_or(r.stop));
    }
}

// A server may repeat the password in its refusal, in any form it was sent or is kept in: the
// reason shows "***" where the password stands as a token of its own, and leaves it where it is
// only a piece of a longer word, which a short password often is.
TEST(FailureText, ThePasswordIsMaskedWhereItStandsAloneAndOnlyThere)
{
    // The password in the program's encoding. The rows expect it to be found as it is, in UTF-8,
    // and as the Base64 of either form, since a server may repeat any of these.
    const std::string cyrillic = Ansi(u8"Пароль-1");
    // password is what the settings hold, reason is the text as the server sent it, and shown is
    // what remains after masking.
    struct Row {
        const char* name;
        std::string password;
        std::string reason;
        std::string shown;
    };
    // The rows show the token bounds. Blanks, brackets, quotes, '=', ':', ',' ';' and the text's
    // ends bound a token. A '.' or '!' bounds one only where the token ends a sentence: "pw1." is
    // masked, but the "5" inside "5.7.8" is not. A password with its own blanks or punctuation is
    // matched whole, and "pw1pw1" has no bound between its halves, so it stays.
    const std::vector<Row> rows = {
        {"short, inside words", "a", "535 5.7.8 Authentication failed", "535 5.7.8 Authentication failed"},
        {"short, standing alone", "a", "535 5.7.8 Authentication failed for a",
         "535 5.7.8 Authentication failed for ***"},
        {"a digit, not the enhanced code's", "5", "535 5.7.8 bad", "535 5.7.8 bad"},
        {"long", "correct horse battery staple", "535 password correct horse battery staple refused",
         "535 password *** refused"},
        {"cp1251", cyrillic, Ansi(u8"535 неверный пароль Пароль-1"), Ansi(u8"535 неверный пароль ***")},
        {"UTF-8", cyrillic, "535 bad password " + U8(u8"Пароль-1"), "535 bad password ***"},
        {"Base64 of cp1251", cyrillic, "535 5.7.8 z+Dw7uv8LTE= not accepted", "535 5.7.8 *** not accepted"},
        {"Base64 of UTF-8", cyrillic, "535 5.7.8 0J/QsNGA0L7Qu9GMLTE=", "535 5.7.8 ***"},
        {"Base64 of ASCII", "Se-cret 1", "535 5.7.8 U2UtY3JldCAx not accepted", "535 5.7.8 *** not accepted"},
        {"in brackets", "pw1", "535 refused [pw1] (pw1) <pw1> {pw1}", "535 refused [***] (***) <***> {***}"},
        {"in quotes", "pw1", "535 password 'pw1' or \"pw1\" or `pw1`", "535 password '***' or \"***\" or `***`"},
        {"after '=' and ':'", "pw1", "535 user=mailer,pass=pw1; password:pw1",
         "535 user=mailer,pass=***; password:***"},
        {"at both ends", "pw1", "pw1 is not pw1", "*** is not ***"},
        {"the whole text", "pw1", "pw1", "***"},
        {"before a sentence's end", "pw1", "535 Wrong password pw1. Try pw1!", "535 Wrong password ***. Try ***!"},
        {"a piece of a word", "pass", "535 5.7.8 password incorrect for mypass, pass-word",
         "535 5.7.8 password incorrect for mypass, pass-word"},
        {"twice without a bound", "pw1", "535 pw1pw1", "535 pw1pw1"},
        {"with punctuation and a blank", "s3cret pass:word", "535 no user with password s3cret pass:word.",
         "535 no user with password ***."},
        {"of punctuation", "p@ss.w0rd!", "535 'p@ss.w0rd!' refused", "535 '***' refused"},
        {"none", "", "535 5.7.8 Authentication failed", "535 5.7.8 Authentication failed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // MaskPassword works on the reason text alone. The password is passed as TRunPassword, the
        // same type the run's settings keep it in.
        EXPECT_EQ(kv::run::MaskPassword(r.reason, TRunPassword(r.password)), r.shown);
    }
}
