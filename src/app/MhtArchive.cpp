#include "MhtArchive.h"

#include <algorithm>
#include <climits>

#include "KvIOHandler.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "MemoryAttachment.h"
#include "client/KvMessageClient.h"
#include "message/KvMessage.h"
#include "message/KvText.h"

namespace {

// The top header block's content lines only: the rest (a "From: <Saved by Blink>" among them)
// says nothing about the parts, and an address the reader cannot parse would stop it.
bool IsContentHeader(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name = line.substr(0, colon);
    return kv::AnsiSameText(name, "Content-Type") || kv::AnsiSameText(name, "MIME-Version");
}

// The archive as the reader takes it: SMTP data, with every line that begins with "." given one
// more (RFC 5321, section 4.5.2) and a "." line at its end. A stylesheet's ".rule {" lines and a
// lone "." line come back as they were.
std::string AsWireText(std::string_view data)
{
    std::string wire;
    wire.reserve(data.size() + data.size() / 32 + 8);
    bool inHeaders = true;
    bool keepHeader = false;
    while (!data.empty()) {
        const size_t lf = data.find('\n');
        std::string_view line = data.substr(0, lf);
        data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (inHeaders) {
            if (line.empty()) {
                inHeaders = false;
            } else {
                if (line.front() != ' ' && line.front() != '\t')
                    keepHeader = IsContentHeader(line);
                if (!keepHeader)
                    continue;
            }
        }
        if (!line.empty() && line.front() == '.')
            wire += '.';
        wire.append(line);
        wire += "\r\n";
    }
    wire += ".\r\n";
    return wire;
}

std::string WithoutAngleBrackets(std::string id)
{
    id = kv::Trim(id);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
        id = id.substr(1, id.size() - 2);
    return id;
}

} // namespace

std::shared_ptr<const TMhtArchive> TMhtArchive::Read(const std::string& path)
{
    TMemoryStream file;
    file.LoadFromFile(path);
    return FromBytes(file.Data());
}

std::shared_ptr<const TMhtArchive> TMhtArchive::FromBytes(std::string_view data)
{
    auto archive = std::make_shared<TMhtArchive>();
    auto message = NewComponent<TKvMessage>();
    message->OnCreateAttachment = [](TKvMessage* m, const TStringList&, TKvAttachment*& part) {
        part = TMemoryAttachment::Create(m->MessageParts());
    };
    {
        // Declared so that the handler goes first, then the client.
        auto client = NewComponent<TKvMessageClient>();
        auto handler = NewComponent<TKvIOHandlerStream>(static_cast<TStream*>(new TStringStream(AsWireText(data))));
        client->SetIOHandler(handler.get());
        // The whole archive is in memory already: no line of it can take more than that, and a
        // page saved on one line (every part named by cid: on it) is still a page.
        handler->SetMaxLineLength(int(std::min<size_t>(data.size() + 16, size_t(INT_MAX))));
        try {
            client->ReadHeaders(*message, "");
            client->ReadBody(*message, ".");
        } catch (const EKvException&) {
            // What was read before the fault is kept.
        }
    }
    const TKvMessageParts& parts = message->MessageParts();
    for (int i = 0; i < parts.Count(); ++i) {
        const TKvMessagePart& part = *parts[i];
        TPart p;
        p.contentType = kv::Trim(part.Headers().HeaderValue("Content-Type"));
        p.contentId = WithoutAngleBrackets(part.ContentID());
        p.location = kv::Trim(part.ContentLocation());
        if (const auto* text = dynamic_cast<const TKvText*>(&part))
            p.bytes = std::make_shared<const std::string>(text->Body().Text());
        else if (const auto* memory = dynamic_cast<const TMemoryAttachment*>(&part))
            p.bytes = memory->Bytes();
        else
            continue;
        if (kv::StartsText("multipart/", p.contentType))
            continue;
        archive->parts_.push_back(std::move(p));
    }
    // The first part of each name is the one found, as a walk over the parts in order finds it.
    for (size_t i = 0; i < archive->parts_.size(); ++i) {
        const TPart& p = archive->parts_[i];
        if (!p.contentId.empty())
            archive->byId_.emplace(p.contentId, i);
        if (!p.location.empty()) {
            archive->byLocation_.emplace(p.location, i);
            archive->byDecodedLocation_.emplace(kv::PercentDecoded(p.location), i);
        }
    }
    return archive;
}

const TMhtArchive::TPart* TMhtArchive::Find(std::string_view url) const
{
    if (url.empty())
        return nullptr;
    auto in = [&](const std::unordered_map<std::string, size_t>& index, const std::string& key) -> const TPart* {
        const auto it = index.find(key);
        return it == index.end() ? nullptr : &parts_[it->second];
    };
    if (kv::StartsText("cid:", url)) {
        if (const TPart* p = in(byId_, kv::PercentDecoded(url.substr(4))))
            return p;
        // A part may also be named by a cid: URL as its Content-Location (RFC 2557, section 4.2,
        // allows any absolute URI there): Chromium names the page's own <style> elements so.
    }
    if (const TPart* p = in(byLocation_, std::string(url)))
        return p;
    return in(byDecodedLocation_, kv::PercentDecoded(url));
}
