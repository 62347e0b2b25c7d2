// The driver's pool tags, written as the kernel stores them (the first character is the lowest
// byte), so pool tools show "PcCr", "BPMT" and "USBA".
#pragma once

// The adapter and miniport objects.
#define POOL_TAG_PCCR 'rCcP'
// The buffer of length-prefixed render packets.
#define POOL_TAG_BPMT 'TMPB'
// Everything else: the USB layer's memory, the ASIO shared blocks and their channel arrays.
#define POOL_TAG_USBA 'ABSU'
