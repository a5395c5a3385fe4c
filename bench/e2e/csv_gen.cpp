// Generator of a mixed accounting CSV for the end-to-end benchmark (bench/e2e/csv_to_vt.sh): ten columns
// of integers, decimals, two date forms, a zero-padded document number, amounts written the Russian way
// ("1 234,56", quoted), counterparties with doubled quotes and commas, Cyrillic comments, and a boolean.
// Deterministic for a given row count.
//
//   e2e_csv_gen ROWS OUTPUT.csv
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: e2e_csv_gen ROWS OUTPUT.csv\n");
    return 2;
  }
  const unsigned long long rows = std::strtoull(argv[1], nullptr, 10);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 2;
  }
  std::mt19937_64 rng(20240315);
  std::string buf = "id,doc_no,doc_date,posted,amount,qty,amount_text,counterparty,comment,paid\n";
  char tmp[160];
  for (unsigned long long i = 1; i <= rows; ++i) {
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
