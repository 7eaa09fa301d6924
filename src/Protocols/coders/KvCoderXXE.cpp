#include "coders/KvCoderXXE.h"

const TKvDecodeTable& KvXXEDecodeTable()
{
    static const TKvDecodeTable table = KvDecodeTableOf(KvXXECodeTable);
    return table;
}

void TKvEncoderXXE::InitializeComponent()
{
    TKvEncoder00E::InitializeComponent();
    SetAlphabet(KvXXECodeTable);
}

void TKvDecoderXXE::InitializeComponent()
{
    TKvDecoder00E::InitializeComponent();
    SetAlphabet(KvXXEDecodeTable(), KvXXECodeTable);
}
