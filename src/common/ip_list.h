// IPv4 address texts: the dotted-quad test, and membership of an address in a list of addresses
// and address ranges written by a user ("10.0.0.1, 10.0.0.5-10.0.0.9", entries also one per
// line). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

// True, with the four numbers, when the trimmed text (at most its first 20 characters) is four
// "."-separated integers from 0 to 255 (decimal, or hex after "$" or "0x", with an optional
// sign).
bool ParseDottedQuad(std::string_view text, std::uint16_t& a, std::uint16_t& b, std::uint16_t& c,
                     std::uint16_t& d);
bool IsDottedQuad(std::string_view text);

// True when the address lies in the list. An address text that is not an IPv4 address gives
// false and no error text. The error text reports list problems ("Invalid IP address (x)
// specified", "Illegal character (x) specified") and never changes the result.
bool IPInList(std::string_view address, std::string_view list, std::u16string& error);
// The same for an address in network byte order.
bool IPNumInList(std::uint32_t addressNet, std::string_view list, std::u16string& error);

// Takes the next entry off a cleaned list (only digits, ".", "," and "-"). first and second are
// in host byte order; first 0 means that no entries are left, second 0 that the entry is a
// single address.
void NextAddrEntry(std::string& list, std::uint32_t& first, std::uint32_t& second,
                   std::u16string& error);

}  // namespace orvik
