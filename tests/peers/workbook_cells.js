// Prints the cells of a workbook as a mainstream reader (the npm package xlsx) sees them, as JSON:
// {"date1904": bool, "sheets": [{"name", "hidden", "cells": [[row, col, kind, value], ...]}]}
// kinds: "n" number, "d" number under a date format (serial days, 1904 files moved to the 1900
// system), "s" text, "b" boolean, "e" error text. Rows and columns are 0-based.
//
//   node workbook_cells.js BOOK
'use strict';
const XLSX = require('xlsx');

const book = XLSX.readFile(process.argv[2], { cellNF: true, cellDates: false, sheetStubs: false });
const date1904 = Boolean(book.Workbook && book.Workbook.WBProps && book.Workbook.WBProps.date1904);
const out = { date1904, sheets: [] };
book.SheetNames.forEach((name, i) => {
  const ws = book.Sheets[name];
  const meta = book.Workbook && book.Workbook.Sheets && book.Workbook.Sheets[i];
  const cells = [];
  for (const ref of Object.keys(ws)) {
    if (ref[0] === '!') continue;
    const cell = ws[ref];
    const at = XLSX.utils.decode_cell(ref);
    let kind = cell.t;
    let value = cell.v;
    if (kind === 'n' && cell.z && XLSX.SSF.is_date(cell.z)) {
      kind = 'd';
      if (date1904) value += 1462;
    } else if (kind === 'e') {
      value = cell.w;
    } else if (kind === 'z') {
      continue;
    }
    cells.push([at.r, at.c, kind, value]);
  }
  cells.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  out.sheets.push({ name, hidden: meta ? meta.Hidden || 0 : 0, cells });
});
process.stdout.write(JSON.stringify(out));
