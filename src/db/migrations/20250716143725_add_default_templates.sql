INSERT INTO task_templates (id, project_id, title, description, template_name)
VALUES (
    randomblob(16),
    NULL,
    'Analyze codebase for potential bugs and issues',
    'Perform a comprehensive analysis of the project codebase to identify potential bugs, code smells, and areas of improvement.

## Analysis Checklist:

### 1. Static Code Analysis
- [ ] Run linting tools to identify syntax and style issues
- [ ] Check for unused variables, imports, and dead code
- [ ] Identify potential type errors or mismatches
- [ ] Look for deprecated API usage

### 2. Common Bug Patterns
- [ ] Check for null or undefined reference errors
- [ ] Identify possible race conditions
- [ ] Look for improper error handling
- [ ] Check for resource leaks (memory, file handles, connections)
- [ ] Identify off-by-one errors in loops and ranges
- [ ] Check input validation at boundaries

### 3. Code Quality Issues
- [ ] Identify functions with high cyclomatic complexity
- [ ] Look for duplicated code blocks
- [ ] Check for overly long functions or classes
- [ ] Identify magic numbers and hardcoded values

### 4. Testing Gaps
- [ ] Identify untested code paths
- [ ] Check for missing edge case tests
- [ ] Look for inadequate testing of error scenarios

### 5. Performance Concerns
- [ ] Identify inefficient algorithms or data structures
- [ ] Look for unnecessary database queries or API calls
- [ ] Check for potential memory leaks

## Deliverables:
1. A prioritized list of the issues found
2. Recommended fixes for the critical bugs
3. Suggestions for preventive measures',
    'Bug Analysis'
);

INSERT INTO task_templates (id, project_id, title, description, template_name)
VALUES (
    randomblob(16),
    NULL,
    'Add unit tests for [component/function]',
    'Write unit tests to improve code coverage and ensure reliability.

## Unit Testing Checklist

### 1. Identify What to Test
- [ ] Run coverage reports to find untested functions
- [ ] List the public interfaces of the component
- [ ] Note the critical business logic

### 2. Write Tests
- [ ] Test the happy path scenarios
- [ ] Test edge cases and boundary conditions
- [ ] Test error handling and invalid input
- [ ] Mock external dependencies
- [ ] Use descriptive names for tests
- [ ] Assert on results, not on internals

### 3. Test Quality
- [ ] Each test covers one behaviour
- [ ] Tests are independent and run in any order
- [ ] Tests run quickly
- [ ] Tests are easy to read and maintain

## Examples to Cover:
- Functions returning different types
- Async operations and promises
- Error throwing and catching

## Goal
Reach at least 80% code coverage for the target component.

## Deliverables
1. A test file with comprehensive unit tests
2. An updated coverage report
3. Documentation of any bugs found while testing',
    'Add Unit Tests'
);

INSERT INTO task_templates (id, project_id, title, description, template_name)
VALUES (
    randomblob(16),
    NULL,
    'Refactor [component/module] for better maintainability',
    'Improve code structure and maintainability without changing functionality.

## Refactoring Checklist

### 1. Identify Refactoring Targets
- [ ] Find long functions that do too much
- [ ] Locate duplicated code blocks
- [ ] Spot complex conditional logic
- [ ] Find classes with too many responsibilities

### 2. Plan the Refactoring
- [ ] Make sure tests exist for the current behaviour
- [ ] Write down the current behaviour
- [ ] Plan the changes in small steps
- [ ] Identify risks and dependencies
- [ ] Agree on the scope with the team

### 3. Common Refactoring Actions
- [ ] Extract methods from long functions
- [ ] Pull common code into shared utilities
- [ ] Replace conditionals with polymorphism where it helps
- [ ] Introduce meaningful variable names
- [ ] Break down complex expressions

### 4. Maintain Functionality
- [ ] Run the tests after each change
- [ ] Keep the public interfaces compatible
- [ ] Update the documentation where needed
- [ ] Check that performance does not degrade

### 5. Code Quality Improvements
- [ ] Apply consistent naming conventions
- [ ] Remove dead code
- [ ] Simplify nested structures
- [ ] Improve error handling
- [ ] Add comments where intent is unclear

## Success Criteria
- All tests pass
- The code is easier to read and understand
- No change in functionality
- Lower complexity metrics
- Small functions with a single purpose

## Deliverables
1. The refactored code with the same behaviour
2. Updated or additional tests
3. A short summary of the changes made',
    'Code Refactoring'
);
