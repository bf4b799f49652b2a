// Lint of the pages' scripts (CTest: web_js_lint): the recommended rules,
// the browser's globals for what pages load, Node's for the tests and the
// benchmark.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.browser },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      eqeqeq: 'error',
      'no-var': 'error',
      'prefer-const': 'error',
      'no-unused-vars': ['error', { args: 'after-used' }],
    },
  },
  {
    files: ['save-worker.js'],
    languageOptions: { globals: globals.serviceworker },
  },
  {
    files: ['test/**', 'bench/**', 'eslint.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
];
