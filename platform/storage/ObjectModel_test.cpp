/*
 * Tests the model parser. One case builds a description with the md helpers and checks the parsed
 * entity, its class name, attribute order, flags and name lookups. The other feeds in hand-built
 * descriptions that are each wrong in one way, and expects withDescription to fail and
 * fromOwnDescription to throw std::logic_error for every one of them.
 */
#include "platform/storage/ObjectModel.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform {
namespace {

namespace md = model_description;

TEST(ObjectModelTest, ADescriptionBecomesEntitiesWithTypedAttributesInOrder) {
  const Value description =
      md::model(Value::array({md::entity("Hit", Value::array({
                                                    md::attribute("url", AttributeType::String, md::kIndexed),
                                                    md::attribute("when", AttributeType::Date, md::kOptional),
                                                    md::attribute("tries", AttributeType::Integer16, md::kOptional),
                                                }))}));
  auto model = ObjectModel::withDescription(description);
  ASSERT_TRUE(model) << model.error().description();
  const EntityDescription* hit = model->entity("Hit");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->managedObjectClassName, "Hit");
  ASSERT_EQ(hit->properties.size(), 3u);
  EXPECT_EQ(hit->properties[0].name, "url");
  EXPECT_TRUE(hit->properties[0].indexed);
  // kIndexed alone leaves the optional bit clear, so "url" is required.
  EXPECT_FALSE(hit->properties[0].optional);
  EXPECT_EQ(hit->attribute("tries")->attributeType, AttributeType::Integer16);
  EXPECT_EQ(hit->attribute("absent"), nullptr);
  EXPECT_EQ(model->entity("Absent"), nullptr);
}

TEST(ObjectModelTest, DescriptionsThatCannotBeTablesAreRefused) {
  // These helpers take raw Values for name and type and leave out managedObjectClassName and the
  // flags. That lets a case use text, an unknown code or any name, and the parser fills in
  // defaults for the keys left out.
  auto withEntity = [](Value entity) { return Value::dictionary({{"entities", Value::array({std::move(entity)})}}); };
  auto entity = [](Value name, Value properties) {
    return Value::dictionary({{"name", std::move(name)}, {"properties", std::move(properties)}});
  };
  auto attribute = [](Value name, Value type) {
    return Value::dictionary({{"name", std::move(name)}, {"attributeType", std::move(type)}});
  };
  const struct {
    const char* name;
    Value description;
  } cases[] = {
      {"not a dictionary", Value::array()},
      {"unknown model key", Value::dictionary({{"entites", Value::array()}})},
      {"entity name with a quote", withEntity(entity("LMA\"Hit", Value::array()))},
      {"empty entity name", withEntity(entity("", Value::array()))},
      {"attribute name with a blank", withEntity(entity("E", Value::array({attribute("a b", 700)})))},
      {"attribute name starting with a digit", withEntity(entity("E", Value::array({attribute("1a", 700)})))},
      {"unknown attribute type", withEntity(entity("E", Value::array({attribute("a", 999)})))},
      {"attribute type as text", withEntity(entity("E", Value::array({attribute("a", "700")})))},
      {"repeated attribute", withEntity(entity("E", Value::array({attribute("a", 700), attribute("a", 300)})))},
      {"reserved attribute name", withEntity(entity("E", Value::array({attribute("rowId", 300)})))},
      {"unknown attribute key",
       withEntity(entity("E", Value::array({Value::dictionary({{"name", "a"}, {"transient", true}})})))},
      {"repeated entity",
       Value::dictionary({{"entities", Value::array({entity("E", Value::array()), entity("E", Value::array())})}})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ObjectModel::withDescription(c.description)) << c.name;
    EXPECT_THROW(ObjectModel::fromOwnDescription(c.description), std::logic_error) << c.name;
  }
  // The same helpers with a plain name and code 700 parse successfully. So each case above fails
  // only for its own flaw, and leaving out managedObjectClassName and the flags is accepted.
  EXPECT_TRUE(ObjectModel::withDescription(withEntity(entity("E", Value::array({attribute("a_1", 700)})))));
}

}  // namespace
}  // namespace platform
