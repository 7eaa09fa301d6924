#include "coders/KvCoderXXE.h"

const TKvDecodeTable& KvXXEDecodeTable()
{
    static const TKvDecodeTable table = KvDecodeTableOf(KvXXECodeTable);
    return table;
}

void TKvEncoderXXE::InitializeComponent()
{
    TKvEncoder00E::InitializeComponent();
    SetCodingTable(KvXXECodeTable);
    SetFillChar(KvXXECodeTable[0]);
}

void TKvDecoderXXE::InitializeComponent()
{
    TKvDecoder00E::InitializeComponent();
    SetReverseTable(KvXXEDecodeTable());
    SetFillChar(KvXXECodeTable[0]);
}
