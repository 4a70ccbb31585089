// Judges GraphQL documents with graphql-js's validate(), for the checker's cross-check.
// Usage: node validate_documents.js INPUT
//   INPUT holds {"schemas": {"NAME": "schema language"...},
//                "documents": [{"schema": "NAME", "document": "..."}...]}
// Prints one line per document: a JSON array of the messages validate() gives (empty when
// the document is valid); a document that does not parse gives its syntax error.
'use strict';
const fs = require('fs');
const path = require('path');
const {createRequire} = require('module');

const sandboxRequire = createRequire(path.join(__dirname, '..', '..', 'sandbox', 'package.json'));
const graphql = sandboxRequire('graphql');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const schemas = {};
for (const [name, sdl] of Object.entries(input.schemas)) schemas[name] = graphql.buildSchema(sdl);
for (const {schema, document} of input.documents) {
  let messages;
  try {
    messages = graphql.validate(schemas[schema], graphql.parse(document)).map((e) => e.message);
  } catch (e) {
    messages = [e.message];
  }
  process.stdout.write(JSON.stringify(messages) + '\n');
}
