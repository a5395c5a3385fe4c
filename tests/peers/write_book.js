// Writes a workbook with the npm package xlsx, as an independent producer of the files our readers
// take in. The sheets come as JSON: {"sheets": [{"name", "rows": [[value, ...], ...]}]}; null leaves a
// cell out, {"d": "2024-01-31T09:30:00Z"} is a date cell, every other value is written as it is.
//
//   node write_book.js SHEETS.json BOOK_TYPE OUT      (BOOK_TYPE: xlsb, ods, xlsx, ...)
'use strict';
const fs = require('fs');
const XLSX = require('xlsx');

const spec = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const book = XLSX.utils.book_new();
for (const sheet of spec.sheets) {
  const rows = sheet.rows.map((row) => row.map((v) => (v && typeof v === 'object' && 'd' in v ? new Date(v.d) : v)));
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows, { cellDates: true }), sheet.name);
}
XLSX.writeFile(book, process.argv[4], { bookType: process.argv[3], cellDates: true });
