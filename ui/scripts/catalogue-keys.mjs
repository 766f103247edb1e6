#!/usr/bin/env node
// The inventory of the interface's catalogue keys, read from the source with the TypeScript
// compiler: the texts handed to t, translate and pluralForms (a literal, or a value whose type is a
// literal or a union of literals, as tables declared `as const` give), the other desktops' variants
// of the platform wording, and the back end's texts listed in src/i18n/backend.ts. A lookup whose
// text the compiler can't pin down is reported as a problem: a text the back end wrote goes through
// backendText instead, which shows it translated only when it is a key.
//
//   node scripts/catalogue-keys.mjs            prints the keys, one JSON string a line
//   node scripts/catalogue-keys.mjs --check    prints the problems and fails when there are any
import ts from 'typescript';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = path.resolve(here, '..');

const LOOKUPS = new Set(['t', 'translate', 'pluralForms']);
const LANGUAGE_MODULE = path.join('src', 'i18n', 'language.ts');
const PLATFORM_MODULE = path.join('src', 'i18n', 'platform.ts');
const BACKEND_MODULE = path.join('src', 'i18n', 'backend.ts');

const isSource = (file) =>
  file.startsWith(path.join(UI_ROOT, 'src') + path.sep) && /\.tsx?$/.test(file) && !/\.test\.tsx?$/.test(file) && !file.endsWith('.d.ts');

// The literal texts a type stands for, or null when it admits other texts.
function literalTexts(type) {
  if (type.isStringLiteral()) return [type.value];
  if (type.isUnion()) {
    const texts = [];
    for (const member of type.types) {
      const inner = literalTexts(member);
      if (inner === null) return null;
      texts.push(...inner);
    }
    return texts;
  }
  return null;
}

// The string values of an object literal or array literal (strings inside nested arrays and
// objects too), as the platform and back-end tables hold them.
function stringsIn(node, out) {
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) out.push(node.text);
  else if (ts.isPropertyAssignment(node)) stringsIn(node.initializer, out);
  else if (ts.isObjectLiteralExpression(node)) node.properties.forEach((p) => stringsIn(p, out));
  else if (ts.isArrayLiteralExpression(node)) node.elements.forEach((e) => stringsIn(e, out));
  else if (ts.isAsExpression(node) || ts.isSatisfiesExpression(node) || ts.isParenthesizedExpression(node)) stringsIn(node.expression, out);
  return out;
}

function exportedInitializer(source, name) {
  for (const statement of source.statements) {
    if (!ts.isVariableStatement(statement)) continue;
    for (const d of statement.declarationList.declarations) {
      if (ts.isIdentifier(d.name) && d.name.text === name && d.initializer) return d.initializer;
    }
  }
  return null;
}

export function collectCatalogueKeys(root = UI_ROOT) {
  const configPath = path.join(root, 'tsconfig.json');
  const config = ts.readConfigFile(configPath, ts.sys.readFile);
  const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, root);
  const program = ts.createProgram({ rootNames: parsed.fileNames.filter(isSource), options: parsed.options });
  const checker = program.getTypeChecker();
  const languageFile = path.join(root, LANGUAGE_MODULE);

  const keys = new Map(); // key -> where it was found (the first place)
  const problems = [];
  const add = (key, where) => {
    if (!keys.has(key)) keys.set(key, where);
  };

  const isLookup = (callee) => {
    if (!ts.isIdentifier(callee) || !LOOKUPS.has(callee.text)) return false;
    let symbol = checker.getSymbolAtLocation(callee);
    if (symbol && symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol);
    const declaration = symbol?.declarations?.[0];
    return !!declaration && path.resolve(declaration.getSourceFile().fileName) === languageFile;
  };

  for (const source of program.getSourceFiles()) {
    const file = path.resolve(source.fileName);
    if (!isSource(file)) continue;
    const relative = path.relative(root, file);
    const visit = (node) => {
      if (ts.isCallExpression(node) && isLookup(node.expression) && node.arguments.length > 0) {
        const arg = node.arguments[0];
        const { line } = source.getLineAndCharacterOfPosition(arg.getStart(source));
        const where = `${relative}:${line + 1}`;
        const texts = literalTexts(checker.getTypeAtLocation(arg));
        if (texts) texts.forEach((text) => add(text, where));
        else
          problems.push(`${where}: the text of ${node.expression.getText(source)}(${arg.getText(source)}) can't be read as a key`);
      }
      ts.forEachChild(node, visit);
    };
    visit(source);

    if (relative === PLATFORM_MODULE) {
      const table = exportedInitializer(source, 'OTHER_DESKTOP');
      if (!table) problems.push(`${relative}: OTHER_DESKTOP is missing`);
      else if (ts.isObjectLiteralExpression(stripCasts(table)))
        for (const p of stripCasts(table).properties) if (ts.isPropertyAssignment(p)) stringsIn(p.initializer, []).forEach((text) => add(text, relative));
    }
    if (relative === BACKEND_MODULE) {
      const table = exportedInitializer(source, 'BACKEND_TEXTS');
      if (!table) problems.push(`${relative}: BACKEND_TEXTS is missing`);
      else stringsIn(stripCasts(table), []).filter((text) => !isSourcePath(text)).forEach((text) => add(text, relative));
    }
  }
  return { keys: [...keys.keys()].sort(), where: keys, problems };
}

function stripCasts(node) {
  while (ts.isAsExpression(node) || ts.isSatisfiesExpression(node) || ts.isParenthesizedExpression(node)) node = node.expression;
  return node;
}

// The back-end table names its source files beside their texts; those names are no keys.
const isSourcePath = (text) => /^[a-z_/]+\.(cpp|hpp)$/.test(text);

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { keys, problems } = collectCatalogueKeys();
  if (process.argv.includes('--check')) {
    problems.forEach((p) => console.error(p));
    console.error(`${keys.length} keys, ${problems.length} problems`);
    process.exit(problems.length ? 1 : 0);
  }
  for (const key of keys) console.log(JSON.stringify(key));
}
