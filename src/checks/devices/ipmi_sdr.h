// Pure routines of the IPMI client: analog reading conversion with the factors of a full sensor
// record, BCD-plus names, the texts of discrete sensor states, sensor type and unit names, and
// the texts of IPMI completion codes and RMCP+ status codes. No state, no network.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {

// The raw reading x converted with the M, B, K1, K2 and linearisation of a full sensor record
// (record bytes from the 5-byte header on, at least 30 bytes); x itself for other records.
double ConvertSensorReading(uint8_t raw, const uint8_t* record);

// `count` characters of a BCD-plus string (two per byte, low half-byte first); at most twice
// the length of `text`.
std::string BcdPlusToText(int count, const std::string& text);

// The texts of the set state bits of a discrete sensor, by sensor type (with the manufacturer's
// IANA number) or by event/reading type; empty when nothing is known.
std::string SensorSpecificEventText(uint32_t vendor, uint8_t sensorType, uint8_t readingType,
                                    uint16_t state);
std::string GenericEventText(uint32_t vendor, uint8_t sensorType, uint8_t readingType,
                             uint16_t state);

// "Temperature", "Voltage", ... for 0 to 44, else "unknown(<n>)".
std::string SensorTypeName(int sensorType);
// The base unit of code 1 to 92 ("degrees C", "Volts", ...); empty for 0 and above 92.
std::string SensorUnitName(int unitCode);

// Completion code and RMCP+ status texts; unknown codes give their decimal number.
std::string CompletionCodeText(uint8_t code);
std::string RmcpPlusStatusText(uint8_t code);

}  // namespace orvik
