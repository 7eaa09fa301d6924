#include "FailureText.h"

#include <cerrno>

#include "KvSSLIOHandler.h"
#include "KvSysUtils.h"
#include "RunText.h"
#include "message/KvAttachmentFile.h"
#include "smtp/KvSMTP.h"

namespace kv::run {

namespace {

// One line of text: line breaks and runs of blanks become one blank.
std::string OneLine(const std::string& text)
{
    std::string r;
    for (char c : text) {
        const bool blank = c == '\r' || c == '\n' || c == '\t' || c == ' ';
        if (blank) {
            if (!r.empty() && r.back() != ' ')
                r += ' ';
        } else {
            r += c;
        }
    }
    while (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}

// The server's reply as it said it: code, enhanced code, text. The reply object keeps an enhanced
// code from an earlier reply when the refusing one carries none; one of another class is not
// this reply's.
std::string ReplyText(const EKvSMTPReplyError& e)
{
    std::string r = std::to_string(e.ReplyCode);
    if (e.EnhancedCode.Available() && e.ReplyCode / 100 == int(e.EnhancedCode.StatusClass()))
        r.append(" ").append(e.EnhancedCode.ReplyAsStr());
    const std::string text = OneLine(e.Message());
    if (!text.empty())
        r.append(" ").append(text);
    return r;
}

std::string CertificateText(const EKvTLSVerifyError& e)
{
    switch (e.Failure) {
    case tvfUntrustedIssuer:
        return kv::Format(Text(u8"сертификат сервера %s не заверен доверенным центром сертификации"), e.Host);
    case tvfExpired:
        return kv::Format(Text(u8"срок действия сертификата сервера %s истёк"), e.Host);
    case tvfNotYetValid:
        return kv::Format(Text(u8"сертификат сервера %s ещё не вступил в силу"), e.Host);
    case tvfNameMismatch:
        return kv::Format(Text(u8"сертификат выдан не на имя сервера %s"), e.Host);
    case tvfOther:
        break;
    }
    return kv::Format(Text(u8"сертификат сервера %s не прошёл проверку (%s)"), e.Host, OneLine(e.Message()));
}

std::string AttachmentText(const EKvAttachmentFileError& e)
{
    switch (e.Fault) {
    case affMissing:
        return Text(u8"файл вложения не найден: ") + e.Path;
    case affUnreadable:
        return Text(u8"файл вложения не открывается для чтения: ") + e.Path;
    case affNotRegular:
        return Text(u8"вложение не является обычным файлом: ") + e.Path;
    case affReadFailed:
        return Text(u8"ошибка чтения файла вложения: ") + e.Path;
    case affTruncated:
        return Text(u8"файл вложения изменился во время отправки: ") + e.Path;
    }
    return e.Message();
}

std::string SocketText(const EKvSocketError& e, int timeout)
{
    if (dynamic_cast<const EKvConnectTimeout*>(&e))
        return Text(u8"сервер не принял подключение за отведённое время");
    if (dynamic_cast<const EKvReadTimeout*>(&e))
        return kv::Format(Text(u8"сервер не ответил за отведённое время (%d мс)"), timeout);
    if (dynamic_cast<const EKvConnClosedGracefully*>(&e))
        return Text(u8"сервер закрыл соединение");
    if (auto* v = dynamic_cast<const EKvTLSVerifyError*>(&e))
        return CertificateText(*v);
    if (dynamic_cast<const EKvTLSHandshakeError*>(&e))
        return Text(u8"не удалось установить шифрованное соединение: ") + OneLine(e.Message());
    if (dynamic_cast<const EKvResolveError*>(&e))
        return Text(u8"не удалось найти сервер: ") + OneLine(e.Message());
    const std::string text = OneLine(e.Message());
    switch (e.ErrorNumber) {
    case ECONNREFUSED:
        return Text(u8"сервер отверг подключение (порт закрыт): ") + text;
    case ECONNRESET:
    case EPIPE:
        return Text(u8"сервер оборвал соединение: ") + text;
    case EHOSTUNREACH:
    case ENETUNREACH:
        return Text(u8"сервер недоступен: ") + text;
    default:
        return Text(u8"ошибка соединения: ") + text;
    }
}

// The program logs in with AUTH LOGIN only; the reason names what the server offers instead.
std::string LoginNotOfferedText(const EKvSMTPLoginNotOffered& e)
{
    if (e.Offered.empty())
        return Text(u8"сервер не предлагает вход AUTH LOGIN (и никакого другого)");
    std::string offered;
    for (const std::string& name : e.Offered)
        offered += (offered.empty() ? "" : ", ") + name;
    return Text(u8"сервер не предлагает вход AUTH LOGIN (предлагает: ") + offered + ")";
}

} // namespace

// The reason line's text for an error of one letter, in the user's words where the program has
// them, else the error's own text.
std::string FailureText(std::exception_ptr failure, int timeout)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EKvSMTPReplyError& e) {
        return ReplyText(e);
    } catch (const EKvSMTPEncryptionRequired&) {
        return Text(u8"сервер не предлагает шифрование (STARTTLS), пароль не отправлен");
    } catch (const EKvSMTPLoginNotOffered& e) {
        return LoginNotOfferedText(e);
    } catch (const EKvSMTPMessageTooLarge& e) {
        return kv::Format(Text(u8"письмо занимает %s байт, а сервер принимает не больше %s байт"),
                          std::to_string(e.Size), std::to_string(e.Limit));
    } catch (const EKvTLSClientTLSNotAvailable& e) {
        if (e.StartTLSRefused)
            return Text(u8"сервер отказал в переходе на шифрованное соединение (STARTTLS)");
        return Text(u8"сервер не предлагает шифрование (STARTTLS), пароль не отправлен");
    } catch (const EKvTLSClientTLSHandShakeFailed&) {
        return Text(u8"не удалось установить шифрованное соединение с сервером");
    } catch (const EKvAttachmentFileError& e) {
        return AttachmentText(e);
    } catch (const EKvSocketError& e) {
        return SocketText(e, timeout);
    } catch (const EKvHostRequired&) {
        return Text(u8"не указан сервер");
    } catch (const EKvPortRequired&) {
        return Text(u8"не указан порт");
    } catch (const EKvException& e) {
        // The whole message: a NUL in a reply must not cut the reason short.
        const std::string text = OneLine(e.Message());
        return text.empty() ? Text(u8"ошибка без описания") : text;
    } catch (const std::exception& e) {
        const std::string text = OneLine(e.what());
        return text.empty() ? Text(u8"ошибка без описания") : text;
    } catch (...) {
        return Text(u8"ошибка без описания");
    }
}

// Whether the session may still be ended with QUIT after this error: only when the server is
// known to be listening at a command (it refused one). After a time-out, a broken connection or
// a failure in the middle of the letter's text, QUIT would only wait for an answer that cannot
// come; the connection is closed instead.
bool FarewellAfter(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EKvSMTPReplyError&) {
        return true;
    } catch (const EKvSMTPEncryptionRequired&) {
        return true;
    } catch (const EKvSMTPLoginNotOffered&) {
        return true;
    } catch (const EKvSMTPMessageTooLarge&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The report line that ends the run after this failure, for a failure that every further
// recipient would meet as well: a login the server refused for good (RFC 4954 section 6: 535
// the credentials, 534 the mechanism too weak, 530 a login it requires; a 454 is temporary),
// which would otherwise be tried once per recipient until the provider locks the account, and
// a letter over the server's size limit, and a server that offers no AUTH LOGIN for the login
// the settings ask for (every session would open TLS only to hear the same). Empty for every
// other failure.
std::string RunStopText(std::exception_ptr failure, bool loginRefused)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EKvSMTPReplyError& e) {
        if (loginRefused && (e.ReplyCode == 535 || e.ReplyCode == 534 || e.ReplyCode == 530))
            return Text(u8"> Сервер отклонил вход: отсылка писем остановлена, проверьте логин и пароль в настройках");
    } catch (const EKvSMTPLoginNotOffered&) {
        return Text(u8"> Сервер не предлагает вход AUTH LOGIN: отсылка писем остановлена, проверьте сервер и вход в "
                    u8"настройках");
    } catch (const EKvSMTPMessageTooLarge&) {
        return Text(u8"> Письмо больше, чем принимает сервер: отсылка писем остановлена");
    } catch (...) {
    }
    return {};
}

std::string MaskPassword(const std::string& reason, const TRunPassword& password)
{
    if (password.Empty())
        return reason;
    return kv::MaskSecretTokens(reason, TKvSMTP::PasswordForms(password.Text()), "***");
}

} // namespace kv::run
