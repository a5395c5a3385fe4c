// Generator of a mixed accounting CSV for the end-to-end benchmark (bench/e2e/csv_to_vt.sh): ten columns
// of integers, decimals, two date forms, a zero-padded document number, amounts written the Russian way
// ("1 234,56", quoted), counterparties with doubled quotes and commas, Cyrillic comments, and a boolean.
// Deterministic for a given row count. Two more shapes for the side-by-side benchmark
// (bench/csv_peers/run.sh): "numeric" (ids, amounts, quantities, prices, a boolean and a zero-padded code
// that stays text) and "text" (quoted names with doubled quotes and commas, cities, Cyrillic comments,
// and notes of which one in fifty holds a line feed inside its quotes).
//
//   e2e_csv_gen ROWS OUTPUT.csv [mixed|numeric|text]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

const char* const kCounterparties[] = {
    "\"ООО \"\"Ромашка\"\"\"",
    "\"ООО \"\"Вектор-М\"\", Москва\"",
    "ИП Петров А.В.",
    "\"Acme, Inc.\"",
    "АО Северсталь",
    "\"ЗАО \"\"Торговый дом \"\"Альфа\"\"\"\"\"",
    "Smith & Sons Ltd",
    "\"Иванов; Сидоров и партнёры\"",
};
const char* const kComments[] = {
    "Оплата по счёту",
    "Поставка товара",
    "\"Возврат, частичный\"",
    "Аванс по договору",
    "Услуги связи за месяц",
    "\"Комиссия банка; эквайринг\"",
};

// "1 234 567,89": space-grouped integer part, comma before the two decimals.
void append_ru_amount(std::string& out, unsigned long long cents) {
  const std::string digits = std::to_string(cents / 100);
  out += '"';
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  char frac[8];
  std::snprintf(frac, sizeof frac, ",%02llu\"", cents % 100);
  out += frac;
}

// Appends one record of the numeric shape.
void append_numeric(std::string& buf, unsigned long long i, std::mt19937_64& rng) {
  char tmp[160];
  const int n = std::snprintf(tmp, sizeof tmp, "%llu,%llu.%02llu,%llu,%llu.%02llu,%s,%06llu\n", i,
                              static_cast<unsigned long long>(rng() % 1000000),
                              static_cast<unsigned long long>(rng() % 100),
                              static_cast<unsigned long long>(rng() % 50),
                              static_cast<unsigned long long>(rng() % 10000),
                              static_cast<unsigned long long>(rng() % 100), (rng() & 1) ? "true" : "false",
                              static_cast<unsigned long long>(rng() % 1000000));
  buf.append(tmp, static_cast<size_t>(n));
}

// Appends one record of the text shape.
void append_text(std::string& buf, unsigned long long i, std::mt19937_64& rng) {
  static const char* const kNames[] = {"Иванов Иван Иванович", "ООО \"\"Ромашка\"\"", "Smith, John",
                                       "Петрова Анна Викторовна", "\"\"Acme, Inc.\"\" (London)"};
  static const char* const kCities[] = {"Москва", "Санкт-Петербург", "Новосибирск", "London", "Казань"};
  static const char* const kNotes[] = {"Платёж по договору поставки", "Возврат излишне уплаченной суммы",
                                       "Оплата услуг связи, интернет", "Аванс; по счёту"};
  buf += '"';
  buf += kNames[rng() % 5];
  buf += "\",";
  buf += kCities[rng() % 5];
  buf += ",Платёж по договору № " + std::to_string(rng() % 100000) + " от " + std::to_string(1 + rng() % 28) +
         "." + std::to_string(1 + rng() % 12) + ".2024,\"";
  buf += kNotes[rng() % 4];
  if (i % 50 == 0) buf += "\nвторая строка примечания";
  buf += "\"\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: e2e_csv_gen ROWS OUTPUT.csv [mixed|numeric|text]\n");
    return 2;
  }
  const std::string shape = argc == 4 ? argv[3] : "mixed";
  if (shape != "mixed" && shape != "numeric" && shape != "text") {
    std::fprintf(stderr, "e2e_csv_gen: unknown shape %s\n", shape.c_str());
    return 2;
  }
  const unsigned long long rows = std::strtoull(argv[1], nullptr, 10);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 2;
  }
  std::mt19937_64 rng(20240315);
  std::string buf = shape == "numeric" ? "id,amount,qty,price,flag,code\n"
                    : shape == "text"  ? "name,city,comment,note\n"
                                       : "id,doc_no,doc_date,posted,amount,qty,amount_text,counterparty,comment,paid\n";
  char tmp[160];
  for (unsigned long long i = 1; i <= rows; ++i) {
    if (shape != "mixed") {
      if (shape == "numeric") {
        append_numeric(buf, i, rng);
      } else {
        append_text(buf, i, rng);
      }
      if (buf.size() > (1u << 20)) {
        if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) {
          std::perror(argv[2]);
          return 1;
        }
        buf.clear();
      }
      continue;
    }
    const unsigned day = 1 + static_cast<unsigned>(rng() % 28);
    const unsigned month = 1 + static_cast<unsigned>(rng() % 12);
    const unsigned year = 2020 + static_cast<unsigned>(rng() % 5);
    const unsigned long long cents = rng() % 100000000;
    const bool negative = rng() % 20 == 0;
    int n = std::snprintf(tmp, sizeof tmp, "%llu,%07llu,%02u.%02u.%u,%u-%02u-%02u,%s%llu.%02llu,%llu,", i,
                          static_cast<unsigned long long>(rng() % 10000000), day, month, year, year, month, day,
                          negative ? "-" : "", cents / 100, cents % 100,
                          static_cast<unsigned long long>(1 + rng() % 500));
    buf.append(tmp, static_cast<size_t>(n));
    append_ru_amount(buf, cents);
    buf += ',';
    buf += kCounterparties[rng() % (sizeof kCounterparties / sizeof *kCounterparties)];
    buf += ',';
    const char* comment = kComments[rng() % (sizeof kComments / sizeof *kComments)];
    if (comment[0] == '"') {
      buf += comment;
    } else {
      n = std::snprintf(tmp, sizeof tmp, "%s № %llu", comment, static_cast<unsigned long long>(rng() % 100000));
      buf.append(tmp, static_cast<size_t>(n));
    }
    buf += (rng() & 1) ? ",true\n" : ",false\n";
    if (buf.size() > (1u << 20)) {
      if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) {
        std::perror(argv[2]);
        return 1;
      }
      buf.clear();
    }
  }
  if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size() || std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
