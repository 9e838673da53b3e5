// Parses every script that script_catalog prints with an independent
// PowerShell grammar (tree-sitter-powershell, WebAssembly build, through
// web-tree-sitter) and checks, for each:
//   - the tree has no ERROR and no MISSING node;
//   - its verbatim strings, read by PowerShell's rules, are exactly the
//     values the catalog lists, in order: each VM name and path is one whole
//     verbatim string, and nothing of it leaked into the code around it.
// Usage: node --liftoff-only check_scripts.cjs <script_catalog program>
// (without --liftoff-only, V8 optimizes the grammar's WebAssembly in the
// background and node waits a minute or more for that at its exit).
'use strict';
const path = require('path');
const { execFileSync } = require('child_process');

let Parser, Language;
try {
  ({ Parser, Language } = require('web-tree-sitter'));
} catch (e) {
  console.error('web-tree-sitter is not installed in ' + path.join(__dirname, 'node_modules') +
                ': run scripts/setup.sh (it installs the packages of tests/grammar/package.json)');
  process.exit(1);
}

// PowerShell takes U+0027 and U+2018..U+201B as single quotes.
const QUOTES = new Set(["'", '\u2018', '\u2019', '\u201A', '\u201B']);

// The value of a verbatim string literal as PowerShell reads it: inside the
// outer quotes, a quote followed by another quote stands for the first one;
// a lone quote would have ended the string, so it is an error here.
function verbatimValue(text) {
  const chars = Array.from(text);
  if (chars.length < 2 || !QUOTES.has(chars[0]) || !QUOTES.has(chars[chars.length - 1]))
    throw new Error('not a verbatim string: ' + JSON.stringify(text));
  let out = '';
  for (let i = 1; i < chars.length - 1; ++i) {
    if (QUOTES.has(chars[i])) {
      if (i + 1 < chars.length - 1 && QUOTES.has(chars[i + 1])) {
        out += chars[i];
        ++i;
        continue;
      }
      throw new Error('a lone quote inside ' + JSON.stringify(text));
    }
    out += chars[i];
  }
  return out;
}

// Grammar gaps: constructs PowerShell reads but the grammar does not, each
// allowed only in the fixed scripts it appears in. The drive query's
// "Select-Object Size,FreeSpace,VolumeName" (a list of bare words) makes the
// grammar expect a blank after each comma.
function knownGap(what, script, node) {
  return what === 'drive' && node.isMissing && script[node.startIndex] === ',' &&
    script.lastIndexOf('Select-Object Size,', node.startIndex) !== -1;
}

// The ERROR and MISSING nodes (walked only when the tree has any; walking
// every node of the deep trees this grammar builds is slow) and the verbatim
// strings, in order.
function problems(what, script, tree) {
  const found = [];
  if (tree.rootNode.hasError) {
    const cursor = tree.walk();
    for (;;) {
      const node = cursor.currentNode;
      if ((node.isError || node.type === 'ERROR') && !knownGap(what, script, node))
        found.push('ERROR node: ' + JSON.stringify(node.text));
      if (node.isMissing && !knownGap(what, script, node))
        found.push('MISSING node: ' + JSON.stringify(node.type) + ' at ' + node.startIndex);
      if (cursor.gotoFirstChild() || cursor.gotoNextSibling()) continue;
      let up = false;
      while (cursor.gotoParent()) {
        if (cursor.gotoNextSibling()) {
          up = true;
          break;
        }
      }
      if (!up) break;
    }
    cursor.delete();
  }
  const strings = tree.rootNode.descendantsOfType('verbatim_string_characters').map((n) => n.text);
  return { found, strings };
}

async function main() {
  const catalog = process.argv[2];
  if (!catalog) {
    console.error('usage: node check_scripts.cjs <script_catalog program>');
    process.exit(2);
  }
  await Parser.init();
  const language = await Language.load(
    require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
  const parser = new Parser();
  parser.setLanguage(language);

  const lines = execFileSync(catalog, { encoding: 'utf8' }).split('\n').filter((l) => l !== '');
  let failed = 0;
  for (const line of lines) {
    const { what, script, strings: expected } = JSON.parse(line);
    const tree = parser.parse(script);
    const { found, strings } = problems(what, script, tree);
    try {
      const values = strings.map(verbatimValue);
      if (JSON.stringify(values) !== JSON.stringify(expected))
        found.push('verbatim strings ' + JSON.stringify(values) + ', expected ' +
                   JSON.stringify(expected));
    } catch (e) {
      found.push(e.message);
    }
    tree.delete();
    if (found.length) {
      ++failed;
      console.log('FAIL ' + what + ': ' + JSON.stringify(script));
      for (const f of found) console.log('  ' + f);
    }
  }
  const passed = lines.length - failed;
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && lines.length > 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
