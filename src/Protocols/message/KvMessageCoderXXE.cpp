#include "message/KvMessageCoderXXE.h"

#include "coders/KvCoderXXE.h"

void TKvMessageEncoderXXE::InitializeComponent()
{
    TKvMessageEncoderUUEBase::InitializeComponent();
    SetLineEncoderClass(Encoder00EClassOf<TKvEncoderXXE>());
}

TKvMessageEncoderInfoXXE::TKvMessageEncoderInfoXXE() : TKvMessageEncoderInfo(KvTransferEncodingOf("XXE").newEncoder) {}
